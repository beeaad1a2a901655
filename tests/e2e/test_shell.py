"""The window shell in a real window: second instance, the refused page
command channel, window state across a restart, the per-page script and its
offline notice, downloads under unique names, and the title rule."""

import json
import os
import time
import unittest

from fake_service import REPORT_SCRIPT, page
from harness import E2ETestCase, screenshot, wait_until


def net_wm_state(display, w):
    return display.run(["xprop", "-id", w, "_NET_WM_STATE"])


class SecondInstance(E2ETestCase):
    window_manager = True

    def test_second_start_exits_and_restores_the_minimized_window(self):
        first = self.start()
        self.assertIsNotNone(self.service.wait_request("/home"))
        w = first.window()
        self.display.run(["xdotool", "windowminimize", "--sync", w])
        # A minimized window is no longer "visible" to a search: keep its id.
        state = lambda: net_wm_state(self.display, w)  # noqa: E731
        self.assertTrue(wait_until(lambda: "_NET_WM_STATE_HIDDEN" in state(), 10), state())
        second = self.start(args=("https://example.com/ignored", "file.txt"))
        self.assertEqual(second.wait_exit(20), 0, second.output())
        self.assertTrue(wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in state(), 10),
                        "the running window stayed minimized: " + state())
        self.assertIsNone(first.proc.poll(), "the running copy ended")
        self.assertEqual(self.home.browser_urls(), [], "a later copy's arguments were opened")

    def test_second_start_hands_its_launchers_startup_id_to_the_running_window(self):
        first = self.start()
        self.assertIsNotNone(self.service.wait_request("/home"))
        w = first.window()
        startup_id = lambda: self.display.run(["xprop", "-id", w, "_NET_STARTUP_ID"])  # noqa: E731
        self.assertNotIn("talvo-e2e", startup_id())
        second = self.start(env={"DESKTOP_STARTUP_ID": "launcher-talvo-e2e-7_TIME0"})
        self.assertEqual(second.wait_exit(20), 0, second.output())
        self.assertTrue(wait_until(lambda: '"launcher-talvo-e2e-7_TIME0"' in startup_id(), 10),
                        "the running window did not take the later launch's startup id: " + startup_id())


class PageCommands(E2ETestCase):
    def test_command_calls_from_a_page_are_refused(self):
        self.service.add_page("/commands", page("Commands", "", REPORT_SCRIPT + """
          async function call(module, command) {
            try {
              const r = await window.webkit.messageHandlers.talvo.postMessage({module, command, url: 'https://example.com/'});
              return {ok: true, value: String(r)};
            } catch (e) { return {ok: false, error: String(e && e.message || e)}; }
          }
          (async () => {
            const out = {};
            for (const [m, c] of [['opener', 'open_url'], ['dialog', 'message'], ['updater', 'check'],
                                  ['process', 'restart'], ['core:window', 'set_title'],
                                  ['core:app\\u0000evil', 'version']]) out[m + '|' + c] = await call(m, c);
            report({page: 'commands', results: out});
          })();
        """))
        self.service.add_page("/home", page("Talvo Home", "", "location.replace('/commands');"))
        app = self.start()
        rep = self.service.wait_report(lambda r: r.get("page") == "commands")
        self.assertIsNotNone(rep, app.output())
        for key, res in rep["results"].items():
            module, command = key.split("|")
            self.assertFalse(res["ok"], key)
            self.assertIn(command, res["error"], key)
        # A name with a NUL is refused as sent, never as the part before the NUL.
        self.assertIn("core:app\\u0000evil", rep["results"]["core:app\0evil|version"]["error"])
        self.assertEqual(app.title(), "Commands", "a refused set_title changed the title")
        self.assertEqual(self.home.browser_urls(), [])


class WindowState(E2ETestCase):
    def test_size_survives_a_restart(self):
        app = self.start()
        self.assertIsNotNone(self.service.wait_request("/home"))
        w = app.window()
        self.display.run(["xdotool", "windowsize", "--sync", w, "1000", "700"])
        state_file = os.path.join(self.home.config, "1.0.0.127.desktop", ".window-state.json")

        def saved_width():
            try:
                with open(state_file) as f:
                    return json.load(f)["main"]["width"] == 1000
            except (OSError, ValueError, KeyError):
                return False
        self.assertTrue(wait_until(saved_width, 10), "window state not saved")
        with open(state_file) as f:
            self.assertEqual(list(json.load(f)["main"].keys()),
                             ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated",
                              "fullscreen"])
        app.stop()
        again = self.start()
        w2 = again.window()
        geometry = wait_until(lambda: "1000x700" in self.display.run(["xdotool", "getwindowgeometry", w2]) and
                              self.display.run(["xdotool", "getwindowgeometry", w2]), 10)
        self.assertTrue(geometry, self.display.run(["xdotool", "getwindowgeometry", w2]))


OFFLINE_CHECK = REPORT_SCRIPT + """
  window.addEventListener('load', () => setTimeout(() => {
    window.dispatchEvent(new Event('offline'));
    window.dispatchEvent(new Event('offline'));
    const notices = document.querySelectorAll('div[role=status]');
    report({page: 'offline', count: notices.length, text: notices.length ? notices[0].textContent : null,
            lang: notices.length ? notices[0].getAttribute('lang') : null,
            dir: notices.length ? notices[0].dir : null});
  }, 200));
"""


class PageScript(E2ETestCase):
    def offline_notice(self, language, expected_lang, shot):
        self.service.add_page("/home", page("Offline check", "<h1>Site page</h1>", OFFLINE_CHECK))
        self.start(language=language)
        rep = self.service.wait_report(lambda r: r.get("page") == "offline")
        self.assertIsNotNone(rep)
        self.assertEqual(rep["count"], 1)
        self.assertEqual(rep["lang"], expected_lang)
        time.sleep(0.5)
        screenshot(self.display, shot)
        return rep

    def test_offline_notice_english(self):
        rep = self.offline_notice(None, "en", "offline-notice-en")
        self.assertEqual(rep["text"], "You are offline. Talvo needs an internet connection and continues when you "
                                      "are back online.")
        self.assertEqual(rep["dir"], "ltr")

    def test_offline_notice_arabic(self):
        rep = self.offline_notice("ar", "ar", "offline-notice-ar")
        self.assertEqual(rep["text"], "أنت غير متصل بالإنترنت. يحتاج Talvo إلى اتصال، ويتابع عند عودته.")
        self.assertEqual(rep["dir"], "rtl")

    def test_site_page_is_marked_and_inner_frames_get_nothing(self):
        self.service.add_page("/home", page("Frames", "<iframe src='/child'></iframe>", REPORT_SCRIPT))
        self.service.add_page("/child", page("Child", "", REPORT_SCRIPT))
        self.start()
        top = self.service.wait_report(lambda r: r.get("page") == "/home")
        child = self.service.wait_report(lambda r: r.get("page") == "/child")
        self.assertEqual(top["desktop"], "1")
        self.assertTrue(top["top"])
        self.assertIsNotNone(child)
        self.assertFalse(child["top"])
        self.assertIsNone(child["desktop"])


class LaunchPageLanguages(E2ETestCase):
    service_up = False

    def test_launch_page_in_both_languages(self):
        # The probe reaching this loopback site (not the production origin the
        # page falls back to) shows the page read the configuration it was given.
        for language, shot in ((None, "launch-page-en"), ("ar", "launch-page-ar")):
            app = self.start(language=language)
            self.assertTrue(app.window())
            time.sleep(2.5)
            screenshot(self.display, shot)
            app.stop()


class Downloads(E2ETestCase):
    def test_same_name_twice_gets_a_numbered_name(self):
        self.service.add_page("/files/report.txt", "report body\n", content_type="text/plain",
                              headers={"Content-Disposition": "attachment; filename=report.txt"})
        self.service.add_page("/home", page("Downloads", "<a id=a href='/files/report.txt' download>get</a>",
                                            REPORT_SCRIPT + """
          setTimeout(() => document.getElementById('a').click(), 300);
          setTimeout(() => document.getElementById('a').click(), 2500);
        """))
        self.start()
        folder = os.path.join(self.home.home, "Downloads")
        names = lambda: sorted(os.listdir(folder)) if os.path.isdir(folder) else []  # noqa: E731
        self.assertTrue(wait_until(lambda: names() == ["report (2).txt", "report.txt"], 20), names())
        with open(os.path.join(folder, "report (2).txt")) as f:
            self.assertEqual(f.read(), "report body\n")


class Title(E2ETestCase):
    def test_title_follows_the_page_and_blank_gives_the_product_name(self):
        self.service.add_page("/home", page("Talvo Home", "", REPORT_SCRIPT + """
          setTimeout(() => { document.title = '   '; report({page: 'blanked'}); }, 4000);
        """))
        app = self.start()
        self.assertTrue(app.wait_title("Talvo Home"), repr(app.title()))
        self.assertIsNotNone(self.service.wait_report(lambda r: r.get("page") == "blanked"))
        self.assertTrue(app.wait_title("Talvo"), repr(app.title()))


if __name__ == "__main__":
    unittest.main()
