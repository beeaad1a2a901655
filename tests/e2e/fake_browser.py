"""The fake system browser: records each URL it is asked to open, and for a
sign-in start address answers the loopback callback named by its `port`
pair with a code (or the error given in FAKE_BROWSER_CALLBACK)."""

import os
import sys
import urllib.parse
import urllib.request

url = sys.argv[1] if len(sys.argv) > 1 else ""
log = os.environ.get("FAKE_BROWSER_LOG")
if log:
    with open(log, "a") as f:
        f.write(url + "\n")

parts = urllib.parse.urlsplit(url)
if parts.path.endswith("/native/start"):
    q = urllib.parse.parse_qs(parts.query)
    port = q.get("port", ["0"])[0]
    answer = os.environ.get("FAKE_BROWSER_CALLBACK", "code=" + "C0de-" * 8)
    target = "http://127.0.0.1:%s/oauth/callback?%s" % (port, answer)
    try:
        with urllib.request.urlopen(target, timeout=10) as r:
            body = r.read()
        if log:
            with open(log + ".callback", "ab") as f:
                f.write(b"%d " % r.status + body[:200] + b"\n")
    except Exception as e:  # recorded for the test to read
        if log:
            with open(log + ".callback", "a") as f:
                f.write("error %s\n" % e)
