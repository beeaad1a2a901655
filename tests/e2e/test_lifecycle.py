"""Start and end of the program in a real window: a window-state file that is
not a regular file or holds a size no screen has, and an orderly exit when
the session asks the program to end."""

import glob
import json
import os
import signal
import unittest

from harness import E2ETestCase, wait_until

IDENTIFIER_FOLDER = "1.0.0.127.desktop"
SCREEN = (1600, 1000)  # the harness's Xvfb screen


class StateFile:
    """The main window's saved state, as a user's file."""

    def state_file(self):
        folder = os.path.join(self.home.config, IDENTIFIER_FOLDER)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        return os.path.join(folder, ".window-state.json")

    def saved(self):
        try:
            with open(self.state_file()) as f:
                return json.load(f).get("main")
        except (OSError, ValueError):
            return None

    def geometry(self, w):
        out = self.display.run(["xdotool", "getwindowgeometry", w])
        for line in out.splitlines():
            if "Geometry:" in line:
                wd, ht = line.split(":")[1].strip().split("x")
                return int(wd), int(ht)
        return None


class StateAtStart(StateFile, E2ETestCase):
    def test_a_fifo_in_place_of_the_state_file_does_not_stop_the_window(self):
        os.mkfifo(self.state_file(), 0o600)
        app = self.start()
        self.assertTrue(app.window(20), "no window: " + app.output())
        self.assertIsNotNone(self.service.wait_request("/home"))

    def test_a_saved_size_beyond_every_screen_is_clamped_to_the_screen(self):
        with open(self.state_file(), "w") as f:
            json.dump({"main": {"width": 30000, "height": 30000, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
                                "maximized": False, "visible": True, "decorated": True, "fullscreen": False}}, f)
        app = self.start()
        w = app.window(20)
        self.assertTrue(w, app.output())
        size = self.geometry(w)
        self.assertTrue(size and size[0] <= SCREEN[0] and size[1] <= SCREEN[1], size)


class SignalExit(StateFile, E2ETestCase):
    def test_a_termination_signal_ends_the_program_as_closing_its_window_does(self):
        for sig, width in ((signal.SIGTERM, 1000), (signal.SIGINT, 1010), (signal.SIGHUP, 1020)):
            with self.subTest(signal=sig.name):
                app = self.start()
                self.assertIsNotNone(self.service.wait_request("/home", since=len(self.service.requests)))
                w = app.window()
                sockets = lambda: glob.glob(os.path.join(self.home.runtime, "*.sock"))  # noqa: E731
                self.assertTrue(wait_until(sockets, 10), "no single-instance socket")
                self.display.run(["xdotool", "windowsize", "--sync", w, str(width), "700"])
                # Straight away: the state is saved by the exit itself, not
                # by the save that follows a resize after a moment.
                os.kill(app.proc.pid, sig)
                self.assertEqual(app.wait_exit(20), 0, app.output())
                self.assertEqual(sockets(), [])
                self.assertEqual((self.saved() or {}).get("width"), width, self.saved())


if __name__ == "__main__":
    unittest.main()
