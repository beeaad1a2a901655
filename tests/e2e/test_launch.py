"""The launch page: it probes the site and opens /home; with the site down
it shows the offline card, in English or Arabic."""

import unittest

from harness import E2ETestCase, screenshot, wait_until


class LaunchToHome(E2ETestCase):
    def test_probe_then_home_page_title(self):
        app = self.start()
        self.assertIsNotNone(self.service.wait_request("/health"), "the launch page never probed /health")
        self.assertIsNotNone(self.service.wait_request("/home"), "the window never requested /home")
        self.assertTrue(app.wait_title("Talvo Home"), "title was %r" % app.title())
        report = self.service.wait_report(lambda r: r.get("page") == "/home")
        self.assertIsNotNone(report)
        self.assertEqual(report["desktop"], "1")
        screenshot(self.display, "home")


class OfflineCard(E2ETestCase):
    service_up = False

    def check_offline(self, language, shot):
        app = self.start(language=language)
        self.assertIsNotNone(app.window(), "no window appeared")
        # The probe fails at once (connection refused); give the page time to paint.
        self.assertTrue(wait_until(lambda: app.title() == "Talvo", 20))
        import time
        time.sleep(2)
        path = screenshot(self.display, shot)
        self.assertTrue(path)
        # Once the site comes up, the retry finds it (the online timer runs every
        # 15 s while the browser reports online).
        self.service.start()
        self.assertIsNotNone(self.service.wait_request("/home", timeout=40), "the page did not retry")

    def test_offline_card_english(self):
        self.check_offline(None, "offline-card-en")

    def test_offline_card_arabic(self):
        self.check_offline("ar", "offline-card-ar")


if __name__ == "__main__":
    unittest.main()
