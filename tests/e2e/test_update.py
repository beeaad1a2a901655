"""Signed self-update in the real window: the loopback build installed into
a temporary prefix that other software shares, a fake service offering a
newer version whose archive is a signed copy of the installed application
folder with a marker file. 20 s after start the prompt shows; accepting it
swaps the application folder and nothing else, the old process exits 0 and
the new one starts from the new folder. A program that does not run from
its application folder refuses to update before it asks for anything."""

import hashlib
import json
import os
import shutil
import signal
import time
import unittest

from harness import E2ETestCase, answer_dialog, install_program, offer_signed_update, screenshot, wait_until

BUILD = os.environ.get("TALVO_E2E_BUILD_DIR", "")

# Files of other software in the shared prefix; an update must not touch them.
UNRELATED = {
    "bin/othertool": b"#!/bin/sh\necho other\n",
    "share/doc/other/README": b"another program's notes\n",
    "projects/notes.txt": b"the user's own notes\n",
}


def tree(root):
    """Every path under root with its link target or its content's digest."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
            else:
                out[rel] = "folder"
    return out


class SelfUpdate(E2ETestCase):
    window_manager = True

    def install(self):
        """Installs into a prefix that already holds other software's files;
        returns the prefix."""
        prefix = os.path.join(self.tmp, "apps", "usr")
        for rel, data in UNRELATED.items():
            os.makedirs(os.path.dirname(os.path.join(prefix, rel)), exist_ok=True)
            with open(os.path.join(prefix, rel), "wb") as f:
                f.write(data)
        install_program(self.tmp, prefix)
        folder = self.app_folder(prefix)
        self.assertTrue(os.path.isfile(os.path.join(folder, "talvo")))
        self.assertTrue(os.path.isfile(os.path.join(folder, "talvo-app.json")))
        return prefix

    @staticmethod
    def app_folder(prefix):
        return os.path.join(prefix, "lib", "talvo")

    def assert_integration_points_into(self, prefix):
        """bin/talvo, the launcher entry and the icons lead into the folder."""
        program = os.path.join(self.app_folder(prefix), "talvo")
        self.assertEqual(os.readlink(os.path.join(prefix, "bin", "talvo")), "../lib/talvo/talvo")
        self.assertEqual(os.path.realpath(os.path.join(prefix, "bin", "talvo")), os.path.realpath(program))
        entries = os.listdir(os.path.join(prefix, "share", "applications"))
        self.assertEqual(len(entries), 1, entries)
        with open(os.path.join(prefix, "share", "applications", entries[0])) as f:
            entry = f.read()
        self.assertIn("Exec=%s\n" % program, entry)
        self.assertIn("Icon=talvo\n", entry)
        self.assertIn("StartupNotify=true\n", entry)
        for size in ("32x32", "128x128", "256x256"):
            icon = os.path.join(prefix, "share", "icons", "hicolor", size, "apps", "talvo.png")
            self.assertTrue(os.path.realpath(icon).startswith(os.path.realpath(self.app_folder(prefix)) + "/"), icon)
            self.assertTrue(os.path.isfile(icon), icon)

    def offer(self, folder, **kw):
        """Offers version 9.9.9: a signed archive of a copy of `folder`."""
        offer_signed_update(self.service, self.tmp, folder, **kw)

    def processes_from(self, program):
        """Ids of the processes whose program is the file `program`."""
        real = os.path.realpath(program)
        pids = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % pid)
            except OSError:
                continue
            if exe == real:
                pids.append(int(pid))
        return pids

    def dialog(self, timeout):
        def find():
            out = self.display.run(["xdotool", "search", "--onlyvisible", "--name", "Talvo update|تحديث Talvo"])
            ids = out.split()
            return ids[-1] if ids else None
        return wait_until(find, timeout, 0.5)

    def tearDown(self):
        # The restarted program is not one the harness started.
        for pid in self.processes_from(os.path.join(self.app_folder(os.path.join(self.tmp, "apps", "usr")), "talvo")):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        super().tearDown()

    def test_install_and_restart(self):
        prefix = self.install()
        self.assert_integration_points_into(prefix)
        folder = self.app_folder(prefix)
        before = tree(prefix)
        self.offer(folder)
        # Timed from the process start, not from the first page: a slow start
        # must not eat into the delay this measures. The check sleeps 20 s
        # after the program began, so the prompt can never come sooner.
        started = time.monotonic()
        app = self.start(binary=os.path.join(prefix, "bin", "talvo"))
        self.assertIsNotNone(self.service.wait_request("/home"))
        dialog = self.dialog(45)
        self.assertIsNotNone(dialog, "no update prompt appeared\n" + app.output())
        self.assertGreaterEqual(time.monotonic() - started, 19.5)
        time.sleep(1)
        screenshot(self.display, "update-prompt-en")
        seen = len(self.service.requests)
        self.assertTrue(answer_dialog(self.display, dialog, "Return"), app.output())
        exited = app.wait_exit(60)
        if exited is None:
            screenshot(self.display, "update-after-accept")
        self.assertEqual(exited, 0, app.output())
        self.assertTrue(os.path.exists(os.path.join(folder, "NEW-VERSION")), "the folder was not replaced")
        with open(os.path.join(folder, "talvo-app.json")) as f:
            self.assertEqual(json.load(f)["version"], "9.9.9")
        self.assertIsNotNone(self.service.wait_request("/health", since=seen, timeout=30),
                             "the new version did not start")
        self.assertTrue(wait_until(lambda: self.processes_from(os.path.join(folder, "talvo")), 10),
                        "no process runs from the application folder")
        # Everything outside the application folder is as it was, byte for
        # byte, and still leads into it; inside, only the new files differ.
        after = tree(prefix)
        outside = lambda t: {k: v for k, v in t.items() if not k.startswith("lib/talvo/") and k != "lib/talvo"}
        self.assertEqual(outside(after), outside(before))
        for rel, data in UNRELATED.items():
            with open(os.path.join(prefix, rel), "rb") as f:
                self.assertEqual(f.read(), data, rel)
        self.assertEqual(sorted(os.listdir(os.path.join(prefix, "lib"))), ["talvo"])
        self.assert_integration_points_into(prefix)

    def test_arabic_prompt_declined_changes_nothing(self):
        prefix = self.install()
        self.offer(self.app_folder(prefix))
        before = tree(prefix)
        app = self.start(language="ar", binary=os.path.join(prefix, "bin", "talvo"))
        dialog = self.dialog(45)
        self.assertIsNotNone(dialog, app.output())
        time.sleep(1)
        screenshot(self.display, "update-prompt-ar")
        self.assertTrue(answer_dialog(self.display, dialog, "Escape"))
        self.assertTrue(wait_until(lambda: self.dialog(0.1) is None, 10))
        time.sleep(1)
        self.assertIsNone(app.proc.poll())
        self.assertEqual(tree(prefix), before)
        app.proc.send_signal(signal.SIGTERM)

    def test_a_signal_while_unpacking_leaves_the_folder_whole_and_no_staging_folder(self):
        prefix = self.install()
        folder = self.app_folder(prefix)
        lib = os.path.join(prefix, "lib")
        # Bytes that gzip cannot shrink: the unpack takes long enough to be
        # caught in the middle.
        bulk = {"data/part-%03d.bin" % i: (os.urandom(1 << 20), 0o644) for i in range(200)}
        self.offer(folder, files=bulk, compresslevel=1)
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                before = tree(folder)
                seen = len(self.service.requests)
                app = self.start(binary=os.path.join(prefix, "bin", "talvo"))
                self.assertIsNotNone(self.service.wait_request("/home", since=seen), app.output())
                app.key("F10", "Down", "Down", "Return")
                dialog = self.dialog(30)
                self.assertIsNotNone(dialog, "no update prompt appeared\n" + app.output())
                self.assertTrue(answer_dialog(self.display, dialog, "Return"), app.output())
                old = set(os.listdir(lib))
                staging = wait_until(lambda: [n for n in os.listdir(lib)
                                              if n.startswith(".talvo-update-") and n not in old], 60, 0.01)
                self.assertTrue(staging, "the unpack never began\n" + app.output())
                app.proc.send_signal(sig)
                self.assertEqual(app.wait_exit(30), 0, app.output())
                self.assertEqual(sorted(os.listdir(lib)), ["talvo"])
                self.assertEqual(tree(folder), before)

    def test_program_outside_an_application_folder_refuses(self):
        # A copy of the program on its own in a folder shared with others.
        folder = os.path.join(self.tmp, "home", "bin")
        os.makedirs(folder)
        shutil.copy2(os.path.join(BUILD, "talvo"), os.path.join(folder, "talvo"))
        with open(os.path.join(folder, "othertool"), "wb") as f:
            f.write(UNRELATED["bin/othertool"])
        self.offer(folder)
        before = tree(folder)
        app = self.start(binary=os.path.join(folder, "talvo"))
        self.assertIsNotNone(self.service.wait_report(lambda r: r.get("page") == "/home"))
        # App menu > Check for Updates: refused at once, with the warning.
        app.key("F10", "Down", "Down", "Return")
        self.assertIsNotNone(self.dialog(20), "no notice appeared\n" + app.output())
        screenshot(self.display, "update-refused")
        self.assertTrue(wait_until(lambda: "update refused" in app.output(), 10), app.output())
        self.assertEqual(self.service.count("/downloads/desktop/latest.json"), 0)
        self.assertEqual(self.service.count("/downloads/desktop/talvo.tar.gz"), 0)
        self.assertEqual(tree(folder), before)
        self.assertEqual([n for n in os.listdir(os.path.dirname(folder)) if n.startswith(".talvo-")], [])


if __name__ == "__main__":
    unittest.main()
