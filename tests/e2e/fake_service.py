"""A fake Talvo service on loopback for the end-to-end tests: the site pages,
the health probe, the sign-in API, the update manifest and archives. It
records every request; pages report what they see by POSTing JSON to
/report. Run directly it serves a small demo site (see the README)."""

import json
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def page(title, body="", script=""):
    return (
        "<!doctype html><html><head><meta charset='utf-8'><title>%s</title></head>"
        "<body style='background:#fafafa;font:16px sans-serif'>%s<script>%s</script></body></html>"
        % (title, body, script)
    )


# Every page reports where it is and what the desktop window gave it.
REPORT_SCRIPT = """
function report(extra) {
  const data = Object.assign({
    page: location.pathname, href: location.href,
    desktop: document.documentElement.dataset.talvoDesktop || null,
    top: window.top === window, width: window.innerWidth
  }, extra || {});
  return fetch('/report', {method: 'POST', body: JSON.stringify(data)});
}
report();
"""


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.time = time.monotonic()

    @property
    def route(self):
        return urllib.parse.urlsplit(self.path).path

    @property
    def query(self):
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)


class FakeService:
    def __init__(self, port):
        self.port = port
        self.origin = "http://127.0.0.1:%d" % port
        self.lock = threading.Condition()
        self.requests = []
        self.reports = []
        # path -> (status, content type, body bytes, extra headers)
        self.pages = {}
        # path -> (content type, body bytes, extra headers, seconds the body is spread over)
        self.streams = {}
        self.providers = {"google": {"browser": True}, "apple": {"browser": True}, "microsoft": {"browser": True}}
        self.providers_status = 200
        self.manifest = None  # a dict, or an int status
        self.exchanges = []
        self.server = None
        self.add_page("/home", page("Talvo Home", "<h1>Home</h1>", REPORT_SCRIPT))
        self.add_page("/method", page("How it works", "<h1>Method</h1>", REPORT_SCRIPT))
        self.add_page("/signin", page("Sign in", "<h1>Sign in</h1>", REPORT_SCRIPT))
        self.add_page("/account", page("Account", "<h1>Account</h1>", REPORT_SCRIPT))

    def add_page(self, path, html, status=200, content_type="text/html; charset=utf-8", headers=None):
        body = html.encode() if isinstance(html, str) else html
        self.pages[path] = (status, content_type, body, headers or {})

    def add_stream(self, path, body, seconds, content_type="application/octet-stream", headers=None):
        """A response whose body arrives in pieces over `seconds`, so that
        several fetches of it are under way at once."""
        self.streams[path] = (content_type, body, headers or {}, seconds)

    # --- running
    def start(self):
        svc = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # As production web servers do: headers and body leave at once.
            # Without it, a second response on a kept-alive connection waits
            # for the client's delayed acknowledgement (about 40 ms).
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def _send(self, status, ctype, body, headers=None):
                self.send_response(status)
                if ctype:
                    self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def _stream(self, ctype, body, headers, seconds):
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                for k, v in headers.items():
                    self.send_header(k, v)
                self.end_headers()
                pieces = 20
                step = (len(body) + pieces - 1) // pieces
                try:
                    for at in range(0, len(body), step):
                        self.wfile.write(body[at:at + step])
                        self.wfile.flush()
                        time.sleep(seconds / pieces)
                except OSError:
                    pass  # the client went away

            def _handle(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                req = Request(self.command, self.path, dict(self.headers.items()), body)
                with svc.lock:
                    svc.requests.append(req)
                    svc.lock.notify_all()
                route = req.route
                if route == "/report" and self.command == "POST":
                    try:
                        data = json.loads(body or b"{}")
                    except ValueError:
                        data = {"raw": body.decode(errors="replace")}
                    with svc.lock:
                        svc.reports.append(data)
                        svc.lock.notify_all()
                    return self._send(204, None, b"")
                if route == "/health":
                    return self._send(200, "text/plain", b"ok")
                if route == "/api/v1/auth/oauth/native/providers":
                    return self._send(svc.providers_status, "application/json", json.dumps(svc.providers).encode())
                if route == "/api/v1/auth/oauth/native/exchange" and self.command == "POST":
                    with svc.lock:
                        svc.exchanges.append(json.loads(body or b"{}"))
                        svc.lock.notify_all()
                    return self._send(200, "application/json", json.dumps({"access_token": "tok-123"}).encode())
                if route == "/downloads/desktop/latest.json":
                    m = svc.manifest
                    if m is None:
                        return self._send(204, None, b"")
                    if isinstance(m, int):
                        return self._send(m, "text/plain", b"")
                    return self._send(200, "application/json", json.dumps(m).encode())
                if route in svc.streams:
                    return self._stream(*svc.streams[route])
                if route in svc.pages:
                    status, ctype, data, headers = svc.pages[route]
                    return self._send(status, ctype, data, headers)
                return self._send(404, "text/plain", b"not found")

            do_GET = _handle
            do_POST = _handle
            do_HEAD = _handle

        class Server(ThreadingHTTPServer):
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                # A client that goes away mid-request (a process ending for a
                # restart) is normal here.
                pass

        self.server = Server(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    # --- observing
    def wait_request(self, route, timeout=20, since=0, method=None):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for r in self.requests[since:]:
                    if r.route == route and (method is None or r.method == method):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def count(self, route):
        with self.lock:
            return sum(1 for r in self.requests if r.route == route)

    def wait_report(self, pred, timeout=20):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for rep in self.reports:
                    if pred(rep):
                        return rep
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)


if __name__ == "__main__":
    import sys

    port = int(sys.argv[1]) if len(sys.argv) > 1 else 38517
    FakeService(port).start()
    print("fake Talvo service on http://127.0.0.1:%d (Ctrl+C ends it)" % port, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
