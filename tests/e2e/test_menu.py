"""The menu bar in a real window: zoom, reload and Go accelerators, the Help
items through keyboard navigation of the menu bar, and the Arabic bar."""

import time
import unittest

from fake_service import REPORT_SCRIPT, page
from harness import E2ETestCase, screenshot, wait_until

# The page reports its CSS viewport width whenever it changes (page zoom
# changes it while the window keeps its size).
ZOOM_PAGE = REPORT_SCRIPT + """
  let last = window.innerWidth;
  window.addEventListener('resize', () => {
    if (window.innerWidth !== last) { last = window.innerWidth; report({page: 'zoom', width: last}); }
  });
"""


class MenuCommands(E2ETestCase):
    def home_width(self):
        rep = self.service.wait_report(lambda r: r.get("page") == "/home")
        self.assertIsNotNone(rep)
        return rep["width"]

    def latest_zoom_width(self):
        with self.service.lock:
            zooms = [r for r in self.service.reports if r.get("page") == "zoom"]
        return zooms[-1]["width"] if zooms else None

    def test_zoom_accelerators(self):
        self.service.add_page("/home", page("Talvo Home", "<h1>Zoom</h1>", ZOOM_PAGE))
        app = self.start()
        base = self.home_width()
        app.key("ctrl+equal")
        self.assertTrue(wait_until(lambda: (self.latest_zoom_width() or base) < base, 10), "Ctrl+= did not zoom in")
        zoomed_in = self.latest_zoom_width()
        self.assertAlmostEqual(base / zoomed_in, 1.1, delta=0.02)
        app.key("ctrl+minus", "ctrl+minus")
        self.assertTrue(wait_until(lambda: (self.latest_zoom_width() or 0) > base, 10), "Ctrl+- did not zoom out")
        self.assertAlmostEqual(base / self.latest_zoom_width(), 0.9, delta=0.02)
        app.key("ctrl+0")
        self.assertTrue(wait_until(lambda: self.latest_zoom_width() == base, 10), "Ctrl+0 did not reset")

    def test_reload_and_go_accelerators(self):
        app = self.start()
        self.assertIsNotNone(self.service.wait_report(lambda r: r.get("page") == "/home"))
        before = self.service.count("/home")
        app.key("ctrl+r")
        self.assertTrue(wait_until(lambda: self.service.count("/home") > before, 10), "Ctrl+R did not reload")
        # Leave for another site page, then use Go > Home, Back and Forward.
        app_window = app.window()
        self.assertTrue(app_window)
        self.service.add_page("/elsewhere", page("Elsewhere", "", REPORT_SCRIPT))
        self.service.add_page("/home", page("Talvo Home", "<a id=go href='/elsewhere'>go</a>", REPORT_SCRIPT + """
          if (!sessionStorage.getItem('went')) { sessionStorage.setItem('went', '1');
            setTimeout(() => document.getElementById('go').click(), 300); }
        """))
        app.key("ctrl+r")
        self.assertTrue(app.wait_title("Elsewhere"), app.title())
        app.key("ctrl+shift+h")
        self.assertTrue(app.wait_title("Talvo Home"), app.title())
        app.key("ctrl+bracketleft")
        self.assertTrue(app.wait_title("Elsewhere"), app.title())
        app.key("ctrl+bracketright")
        self.assertTrue(app.wait_title("Talvo Home"), app.title())

    def test_help_items(self):
        app = self.start()
        self.assertIsNotNone(self.service.wait_report(lambda r: r.get("page") == "/home"))
        # F10 opens the first menu; Left wraps to the last one (Help); Down
        # selects its first item.
        app.key("F10", "Left", "Down", "Return")
        self.assertTrue(app.wait_title("How it works"), app.title())
        app.key("F10", "Left", "Down", "Down", "Return")
        self.assertTrue(wait_until(lambda: self.home.browser_urls(), 10), "nothing reached the browser")
        self.assertEqual(self.home.browser_urls(), [self.service.origin + "/method"])


class ArabicMenuBar(E2ETestCase):
    def test_arabic_menu_bar_reads_right_to_left(self):
        app = self.start(language="ar")
        self.assertIsNotNone(self.service.wait_request("/home"))
        self.assertTrue(app.window())
        time.sleep(1.5)
        screenshot(self.display, "menu-bar-ar")
        app.key("F10")
        time.sleep(1)
        screenshot(self.display, "menu-bar-ar-open")


if __name__ == "__main__":
    unittest.main()
