"""Signed self-update in the real window: the loopback build installed into
a temporary folder, a fake service offering a newer version whose archive is
a signed copy of that folder with a marker file. 20 s after start the prompt
shows; accepting it swaps the folder, the old process exits 0 and the new
one starts from the new folder."""

import base64
import os
import shutil
import signal
import subprocess
import tarfile
import time
import unittest

from harness import E2ETestCase, screenshot, wait_until

BUILD = os.environ.get("TALVO_E2E_BUILD_DIR", "")


class SelfUpdate(E2ETestCase):
    window_manager = True

    def install(self):
        prefix = os.path.join(self.tmp, "apps", "talvo")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, capture_output=True)
        self.assertTrue(os.path.exists(os.path.join(prefix, "talvo")))
        return prefix

    def offer(self, prefix):
        stage = os.path.join(self.tmp, "stage", "talvo")
        shutil.copytree(prefix, stage, symlinks=True)
        with open(os.path.join(stage, "NEW-VERSION"), "w") as f:
            f.write("9.9.9\n")
        archive = os.path.join(self.tmp, "talvo.tar.gz")
        with tarfile.open(archive, "w:gz") as tar:
            tar.add(stage, arcname="talvo")
        subprocess.run(["minisign", "-S", "-s", os.path.join(BUILD, "keys", "test.key"), "-m", archive,
                        "-t", "talvo 9.9.9"], check=True, capture_output=True)
        with open(archive + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        with open(archive, "rb") as f:
            self.service.add_page("/downloads/desktop/talvo.tar.gz", f.read(), content_type="application/gzip")
        self.service.manifest = {
            "version": "9.9.9", "notes": "A newer Talvo", "pub_date": "2026-12-01T10:00:00Z",
            "platforms": {"linux-x86_64-app": {"url": self.service.origin + "/downloads/desktop/talvo.tar.gz",
                                               "signature": signature}}}

    def dialog(self, timeout):
        def find():
            out = self.display.run(["xdotool", "search", "--onlyvisible", "--name", "Talvo update|تحديث Talvo"])
            ids = out.split()
            return ids[-1] if ids else None
        return wait_until(find, timeout, 0.5)

    def tearDown(self):
        subprocess.run(["pkill", "-f", os.path.join(self.tmp, "apps")], capture_output=True)
        super().tearDown()

    def test_install_and_restart(self):
        prefix = self.install()
        self.offer(prefix)
        # Timed from the process start, not from the first page: a slow start
        # must not eat into the delay this measures. The check sleeps 20 s
        # after the program began, so the prompt can never come sooner.
        started = time.monotonic()
        app = self.start(binary=os.path.join(prefix, "talvo"))
        self.assertIsNotNone(self.service.wait_request("/home"))
        dialog = self.dialog(45)
        self.assertIsNotNone(dialog, "no update prompt appeared\n" + app.output())
        self.assertGreaterEqual(time.monotonic() - started, 19.5)
        time.sleep(1)
        screenshot(self.display, "update-prompt-en")
        seen = len(self.service.requests)
        self.display.run(["xdotool", "windowactivate", "--sync", dialog])
        self.display.run(["xdotool", "key", "Return"])
        exited = app.wait_exit(60)
        if exited is None:
            screenshot(self.display, "update-after-accept")
        self.assertEqual(exited, 0, app.output())
        self.assertTrue(os.path.exists(os.path.join(prefix, "NEW-VERSION")), "the folder was not replaced")
        self.assertEqual(sorted(n for n in os.listdir(os.path.dirname(prefix)) if not n.startswith(".")), ["talvo"])
        self.assertIsNotNone(self.service.wait_request("/health", since=seen, timeout=30),
                             "the new version did not start")
        out = subprocess.run(["pgrep", "-f", os.path.join(prefix, "talvo")], capture_output=True, text=True).stdout
        self.assertTrue(out.strip(), "no process runs from the installed folder")

    def test_arabic_prompt_declined_changes_nothing(self):
        prefix = self.install()
        self.offer(prefix)
        app = self.start(language="ar", binary=os.path.join(prefix, "talvo"))
        dialog = self.dialog(45)
        self.assertIsNotNone(dialog, app.output())
        time.sleep(1)
        screenshot(self.display, "update-prompt-ar")
        self.display.run(["xdotool", "windowactivate", "--sync", dialog])
        self.display.run(["xdotool", "key", "Escape"])
        self.assertTrue(wait_until(lambda: self.dialog(0.1) is None, 10))
        time.sleep(1)
        self.assertIsNone(app.proc.poll())
        self.assertFalse(os.path.exists(os.path.join(prefix, "NEW-VERSION")))
        app.proc.send_signal(signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
