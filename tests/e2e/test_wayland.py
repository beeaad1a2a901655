"""The program on a Wayland desktop with no X server: it reaches the site,
keeps its window state across a close (a position it cannot know is never
made up), and its whole window, the title bar GTK draws itself included,
fits the screen on first run and on restore."""

import json
import os
import re
import unittest

from harness import E2ETestCase, Wayland, wait_until

# Each request the program makes is logged; this one is the window's size as
# the compositor sees it (x, y are the shadow around it).
WINDOW_GEOMETRY = re.compile(r"xdg_surface@\d+\.set_window_geometry\((-?\d+), (-?\d+), (\d+), (\d+)\)")
MIN_SIZE = re.compile(r"xdg_toplevel@\d+\.set_min_size\((\d+), (\d+)\)")


class WaylandCase(E2ETestCase):
    output_size = (1600, 1000)

    def open_display(self):
        return Wayland(*self.output_size).__enter__()

    def state_file(self):
        return os.path.join(self.home.config, "1.0.0.127.desktop", ".window-state.json")

    def saved_main(self):
        with open(self.state_file()) as f:
            return json.load(f)["main"]

    def write_state(self, main):
        os.makedirs(os.path.dirname(self.state_file()), exist_ok=True)
        with open(self.state_file(), "w") as f:
            json.dump({"main": main}, f)

    def start_traced(self):
        """Starts the program with its Wayland requests in its output."""
        return self.start(env={"WAYLAND_DEBUG": "client"})

    def window_geometry(self, app, timeout=20):
        """The window's last size, title bar included, once it has one."""
        def last():
            found = WINDOW_GEOMETRY.findall(app.output())
            return found and tuple(int(v) for v in found[-1])
        return wait_until(last, timeout)

    def close(self, app):
        # A termination signal ends the program as closing its window does.
        app.stop()
        self.assertEqual(app.proc.returncode, 0, app.output())


class WaylandStart(WaylandCase):
    def test_reaches_home_and_saves_the_state_on_close(self):
        app = self.start()
        self.assertIsNotNone(self.service.wait_request("/home"), app.output())
        self.close(app)
        main = self.saved_main()
        self.assertEqual((main["width"], main["height"]), (1280, 832))
        # Nobody tells a Wayland window where it is: no made-up position is saved.
        self.assertEqual((main["x"], main["y"], main["prev_x"], main["prev_y"]), (0, 0, 0, 0))
        self.assertEqual((main["maximized"], main["fullscreen"]), (False, False))

    def test_a_saved_position_outlives_a_wayland_session(self):
        # Saved on an X11 desktop with a monitor left of this one's only output.
        saved = {"width": 1000, "height": 700, "x": -1500, "y": 120, "prev_x": 40, "prev_y": 30,
                 "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
        self.write_state(saved)
        app = self.start()
        self.assertIsNotNone(self.service.wait_request("/home"), app.output())
        self.close(app)
        self.assertEqual(self.saved_main(), saved)


    def test_the_minimum_leaves_the_content_900_by_600(self):
        app = self.start_traced()
        self.assertIsNotNone(self.service.wait_request("/home"), app.output())
        _, _, width, height = self.window_geometry(app)
        minimum = [tuple(int(v) for v in m) for m in MIN_SIZE.findall(app.output())]
        self.close(app)
        self.assertTrue(minimum, "no minimum size was set")
        # The window around 1280x832 of content is what GTK adds (its title
        # bar); the least window must add the same to the least content.
        frame = (width - 1280, height - 832)
        self.assertEqual(minimum[-1], (900 + frame[0], 600 + frame[1]), (width, height))


class WaylandSmallScreen(WaylandCase):
    output_size = (1280, 800)

    def assert_fits(self, app):
        geometry = self.window_geometry(app)
        self.assertIsNotNone(geometry, "no window geometry was set")
        _, _, width, height = geometry
        self.assertLessEqual(width, 1280, geometry)
        self.assertLessEqual(height, 800, geometry)
        # Still as tall as the screen allows, not merely the minimum.
        self.assertGreaterEqual(height, 790, geometry)

    def test_whole_window_fits_on_first_run_and_on_restore(self):
        app = self.start_traced()
        self.assertIsNotNone(self.service.wait_request("/home"), app.output())
        self.assert_fits(app)
        self.close(app)

        # A saved size larger than the screen, from another one.
        self.write_state({"width": 2400, "height": 1500, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
                          "maximized": False, "visible": True, "decorated": True, "fullscreen": False})
        since = len(self.service.requests)
        again = self.start_traced()
        self.assertIsNotNone(self.service.wait_request("/home", since=since), again.output())
        self.assert_fits(again)
        self.close(again)


if __name__ == "__main__":
    unittest.main()
