"""A proxy set only in the desktop's settings (GNOME's proxy settings in a
keyfile settings store, no proxy variable in the environment) carries the
program's own requests as it carries the web view's: the sign-in's provider
check, the update manifest and the update archive. Under the same desktop
setting, a proxy variable that applies to the address decides instead."""

import http.client
import os
import threading
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fake_service import REPORT_SCRIPT, page
from harness import E2ETestCase, Home, answer_dialog, find_update_dialogs, install_program, offer_update, wait_until

PROXY_VARS = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY")


class ForwardProxy:
    """A plain-http forward proxy on loopback that records each absolute
    target and passes it on to the fake service only."""

    def __init__(self, allowed_port):
        self.targets = []
        self.lock = threading.Lock()
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _forward(self):
                with proxy.lock:
                    proxy.targets.append(self.path)
                parts = urllib.parse.urlsplit(self.path)
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else None
                if parts.scheme != "http" or parts.hostname != "127.0.0.1" or parts.port != allowed_port:
                    self.send_response(502)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("proxy-connection", "connection", "keep-alive")}
                conn = http.client.HTTPConnection("127.0.0.1", allowed_port, timeout=30)
                target = parts.path + ("?" + parts.query if parts.query else "")
                conn.request(self.command, target, body=body, headers=headers)
                resp = conn.getresponse()
                data = resp.read()
                conn.close()
                self.send_response(resp.status)
                for k, v in resp.getheaders():
                    if k.lower() not in ("content-length", "transfer-encoding", "connection", "keep-alive"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = _forward
            do_POST = _forward
            do_HEAD = _forward

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    def seen(self, url):
        with self.lock:
            return url in self.targets

    def count(self, url):
        with self.lock:
            return self.targets.count(url)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class DesktopProxyHome(Home):
    """A home whose desktop settings name the proxy for every host,
    loopback included, and an environment without proxy variables but
    those the test sets in `variables`."""

    def __init__(self, root, proxy_port):
        super().__init__(root)
        self.variables = {}
        settings = os.path.join(self.config, "glib-2.0", "settings")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write("[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n"
                    "[system/proxy/http]\nhost='127.0.0.1'\nport=%d\n" % proxy_port)

    def env(self, display, language=None):
        env = super().env(display, language)
        for name in PROXY_VARS:
            env.pop(name, None)
        env.update(self.variables)
        env.update({"XDG_CURRENT_DESKTOP": "GNOME", "GSETTINGS_BACKEND": "keyfile"})
        return env


class DesktopProxy(E2ETestCase):
    window_manager = True

    def setUp(self):
        super().setUp()
        self.proxy = ForwardProxy(self.service.port)
        self.home = DesktopProxyHome(self.tmp, self.proxy.port)

    def tearDown(self):
        super().tearDown()
        self.proxy.stop()

    def test_provider_check_manifest_and_archive_go_through_the_desktops_proxy(self):
        origin = self.service.origin
        program = install_program(self.tmp)
        self.service.add_page("/home", page(
            "Links", "<a id=a href='/api/v1/auth/oauth/google/authorize'>link</a>",
            REPORT_SCRIPT + "setTimeout(() => document.getElementById('a').click(), 300);"))
        archive = origin + "/downloads/desktop/talvo.tar.gz"
        self.service.add_page("/downloads/desktop/talvo.tar.gz", b"not a signed archive",
                              content_type="application/gzip")
        offer_update(self.service, archive)
        app = self.start(binary=program)

        # The page itself came through the proxy, as the web view uses it.
        self.assertTrue(wait_until(lambda: self.proxy.seen(origin + "/home"), 30), app.output())
        providers = origin + "/api/v1/auth/oauth/native/providers"
        self.assertTrue(wait_until(lambda: self.proxy.seen(providers), 20),
                        "the provider check did not use the desktop's proxy\n" + app.output())
        self.assertTrue(wait_until(lambda: self.home.browser_urls(), 20), "the provider check did not say yes")

        # The scheduled check's manifest, then the archive once accepted.
        self.assertTrue(wait_until(lambda: self.proxy.seen(origin + "/downloads/desktop/latest.json"), 45),
                        "the manifest request did not use the desktop's proxy\n" + app.output())
        prompt = wait_until(lambda: find_update_dialogs(self.display), 20, 0.3)
        self.assertTrue(prompt, app.output())
        self.assertTrue(answer_dialog(self.display, prompt[0], "Return"), app.output())
        self.assertTrue(wait_until(lambda: self.proxy.seen(archive), 20),
                        "the archive request did not use the desktop's proxy\n" + app.output())
        self.assertIsNotNone(self.service.wait_request("/downloads/desktop/talvo.tar.gz", timeout=10))
        # An archive that does not verify is reported, and the program goes on.
        self.assertTrue(wait_until(lambda: find_update_dialogs(self.display), 20, 0.3))
        self.assertIsNone(app.proc.poll())

    def test_a_proxy_variable_that_applies_decides_before_the_desktop(self):
        variable = ForwardProxy(self.service.port)
        self.addCleanup(variable.stop)
        self.service.add_page("/home", page(
            "Links", "<a id=a href='/api/v1/auth/oauth/google/authorize'>link</a>",
            REPORT_SCRIPT + "setTimeout(() => document.getElementById('a').click(), 300);"))
        route = "/api/v1/auth/oauth/native/providers"
        providers = self.service.origin + route
        # The variables for each start, and the proxy that must carry the
        # provider check (None: it goes direct).
        rows = [
            ({"HTTP_PROXY": variable.origin}, variable),
            ({"all_proxy": variable.origin}, variable),
            ({"http_proxy": variable.origin, "NO_PROXY": "localhost, 127.0.0.1"}, None),
        ]
        for variables, carrier in rows:
            with self.subTest(variables=variables):
                self.home.variables = variables
                since = len(self.service.requests)
                before = {p: p.count(providers) for p in (self.proxy, variable)}
                app = self.start()
                try:
                    self.assertIsNotNone(self.service.wait_request(route, timeout=30, since=since), app.output())
                    # Through the desktop's proxy, though, the page itself came.
                    self.assertTrue(self.proxy.seen(self.service.origin + "/home"))
                    for proxy, name in ((self.proxy, "the desktop's proxy"), (variable, "the variable's proxy")):
                        self.assertEqual(proxy.count(providers) - before[proxy], 1 if proxy is carrier else 0,
                                         "%s and the provider check\n%s" % (name, app.output()))
                finally:
                    # The next start must not find this one and hand over to it.
                    app.stop()


if __name__ == "__main__":
    unittest.main()
