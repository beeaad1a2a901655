"""The navigation policy and the native sign-in road in the real window:
an authorize link starts a sign-in through the (fake) system browser and the
loopback callback, and ends on the site's sign-in page with the token;
outside addresses go to the system browser; no second window ever opens."""

import base64
import hashlib
import time
import unittest
import urllib.parse

from fake_service import REPORT_SCRIPT, page
from harness import E2ETestCase, wait_until


def click_page(href, extra=""):
    return page("Links", "<a id=a href='%s' %s>link</a>" % (href, extra),
                REPORT_SCRIPT + "setTimeout(() => document.getElementById('a').click(), 300);")


class SigninRoad(E2ETestCase):
    def test_authorize_link_signs_in_through_the_browser(self):
        self.service.add_page("/home", click_page("/api/v1/auth/oauth/google/authorize?next=/account"))
        app = self.start()
        self.assertTrue(wait_until(lambda: self.home.browser_urls(), 20), app.output())
        start = urllib.parse.urlsplit(self.home.browser_urls()[0])
        self.assertEqual(start.path, "/api/v1/auth/oauth/google/native/start")
        pairs = urllib.parse.parse_qsl(start.query)
        self.assertEqual([k for k, _ in pairs], ["platform", "code_challenge", "return", "port"])
        q = dict(pairs)
        self.assertEqual((q["platform"], q["return"]), ("desktop", "loopback"))
        # The fake browser answers the loopback callback; the page exchanges the code.
        self.assertTrue(wait_until(lambda: self.service.exchanges, 20), "no exchange request reached the service")
        ex = self.service.exchanges[0]
        self.assertEqual(ex["code"], "C0de-" * 8)
        challenge = base64.urlsafe_b64encode(hashlib.sha256(ex["code_verifier"].encode()).digest()).rstrip(b"=")
        self.assertEqual(challenge.decode(), q["code_challenge"])
        rep = self.service.wait_report(lambda r: r.get("page") == "/signin")
        self.assertIsNotNone(rep)
        self.assertEqual(urllib.parse.urlsplit(rep["href"]).path + "?" + urllib.parse.urlsplit(rep["href"]).query,
                         "/signin?next=%2Faccount")
        self.assertEqual(urllib.parse.urlsplit(rep["href"]).fragment, "oauth_token=tok-123")
        with open(self.home.browser_log + ".callback") as f:
            self.assertTrue(f.read().startswith("200 <!doctype html>"))

    def test_unavailable_provider_lands_on_the_signin_page_with_the_error(self):
        self.service.providers = {"google": {"browser": False}}
        self.service.add_page("/home", click_page("/api/v1/auth/oauth/google/authorize"))
        self.start()
        rep = self.service.wait_report(lambda r: r.get("page") == "/signin")
        self.assertIsNotNone(rep)
        self.assertTrue(rep["href"].endswith("/signin?oauth_error=unavailable&provider=google"), rep["href"])
        self.assertEqual(self.home.browser_urls(), [])


class OutsideAddresses(E2ETestCase):
    def stays_home_and_opens(self, html, expected_url):
        self.service.add_page("/home", html)
        app = self.start()
        self.assertTrue(wait_until(lambda: expected_url in self.home.browser_urls(), 20),
                        "%r not in %r" % (expected_url, self.home.browser_urls()))
        time.sleep(1)
        self.assertEqual(app.title(), "Links")
        self.assertEqual(self.service.count("/home"), 1)

    def test_outside_link(self):
        self.stays_home_and_opens(click_page("https://example.com/a"), "https://example.com/a")

    def test_outside_link_for_a_new_window(self):
        self.stays_home_and_opens(click_page("https://example.com/b", "target=_blank"), "https://example.com/b")

    def test_window_open_of_an_outside_address(self):
        self.stays_home_and_opens(
            page("Links", "", REPORT_SCRIPT + "setTimeout(() => window.open('https://example.com/c'), 300);"),
            "https://example.com/c")

    def test_mailto_link(self):
        self.stays_home_and_opens(click_page("mailto:help@example.com"), "mailto:help@example.com")

    def test_ftp_link_does_nothing(self):
        self.service.add_page("/home", click_page("ftp://example.com/file"))
        app = self.start()
        self.assertTrue(app.wait_title("Links"))
        time.sleep(2)
        self.assertEqual(self.home.browser_urls(), [])
        self.assertEqual(app.title(), "Links")

    def test_window_open_of_a_site_page_loads_in_the_main_window(self):
        self.service.add_page("/home", page("Links", "", REPORT_SCRIPT +
                                            "setTimeout(() => window.open('/account', '_blank'), 300);"))
        app = self.start()
        self.assertTrue(app.wait_title("Account"), app.title())
        self.assertEqual(self.home.browser_urls(), [])


if __name__ == "__main__":
    unittest.main()
