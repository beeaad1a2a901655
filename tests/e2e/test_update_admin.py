"""The administrator install. The program runs as an unprivileged user from a
prefix that only root may change; pkexec is replaced by a stand-in that runs
its arguments as root once the test allows it, so the test decides how long
the consent "prompt" stays up. A genuine update installs, every file root's
and none writable by others, whatever modes its archive gave; a process of
the same user that rewrites every file of that user it can reach while the
prompt is up gets nothing of its own into the prefix, and no set-user or
set-group file ends up there. A signature wrapped in lines installs; a
signed release that is not newer costs no consent; the step run by hand
ends on a signal while it waits for its request."""

import json
import os
import signal
import stat
import subprocess
import time
import unittest

from harness import (SYSTEM_PYTHON, E2ETestCase, RootConsent, answer_dialog, find_update_dialogs, install_program,
                     offer_signed_update, wait_until)

# An account of nobody's: no file of any other program on the machine is its.
USER = (60123, 60123)
PAYLOAD = b"#!/bin/sh\necho ATTACKER-PAYLOAD\n"

# Run as USER: for every regular file of USER's under the given folders
# (links followed, so /proc/PID/fd reaches what the program holds open), its
# content is replaced and the set-user and set-group bits are set.
ATTACKER = r"""
import os, stat, sys
payload = sys.argv[1].encode()
hits = []
def attack(path):
    try:
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != os.getuid():
            return
        fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
    except OSError:
        return
    try:
        os.write(fd, payload)
        hits.append(path)
    except OSError:
        pass
    finally:
        os.close(fd)
    try:
        os.chmod(path, stat.S_IMODE(st.st_mode) | 0o6755)
    except OSError:
        pass
for root in sys.argv[2:]:
    for folder, dirs, files in os.walk(root):
        for name in files:
            attack(os.path.join(folder, name))
print("\n".join(hits))
"""


def processes_of(uid):
    pids = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.stat("/proc/" + pid).st_uid == uid:
                    pids.append(int(pid))
            except OSError:
                pass
    return pids


class AdministratorInstall(E2ETestCase):
    window_manager = True

    def setUp(self):
        super().setUp()
        # Root's folders on the way to the prefix; the user's own home and
        # temporary folder inside.
        os.chmod(self.tmp, 0o755)
        self.user_tmp = os.path.join(self.tmp, "user-tmp")
        os.makedirs(self.user_tmp, mode=0o700)
        for top in (self.home.home, self.home.runtime, self.user_tmp):
            os.chown(top, *USER)
            for folder, dirs, files in os.walk(top):
                for name in dirs + files:
                    os.lchown(os.path.join(folder, name), *USER)
        self.consent = RootConsent(self.tmp)
        self.prefix = os.path.join(self.tmp, "apps", "usr")
        install_program(self.tmp, self.prefix)
        self.folder = os.path.join(self.prefix, "lib", "talvo")

    def tearDown(self):
        for pid in processes_of(USER[0]):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.consent.close()
        super().tearDown()

    def start_as_user(self):
        app = self.start(binary=os.path.join(self.prefix, "bin", "talvo"), user=USER,
                         env={"PATH": self.consent.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                              "TMPDIR": self.user_tmp})
        self.assertIsNotNone(self.service.wait_request("/home"), app.output())
        return app

    def install_from_the_menu(self, app):
        """Check for Updates from the menu, then Install and Restart; gives
        the prompt's window."""
        app.key("F10", "Down", "Down", "Return")
        prompt = wait_until(lambda: (find_update_dialogs(self.display) or [None])[-1], 30, 0.3)
        self.assertIsNotNone(prompt, "no update prompt appeared\n" + app.output())
        self.assertTrue(answer_dialog(self.display, prompt, "Return"), app.output())
        return prompt

    def accept_update(self, app):
        self.install_from_the_menu(app)
        self.assertTrue(self.consent.asked.wait(60), "administrator rights were never asked for\n" + app.output())

    def assert_installed_as_root(self, app, seen):
        self.assertEqual(app.wait_exit(60), 0, app.output())
        with open(os.path.join(self.folder, "talvo-app.json")) as f:
            self.assertEqual(json.load(f)["version"], "9.9.9")
        self.assertTrue(os.path.exists(os.path.join(self.folder, "NEW-VERSION")))
        for folder, dirs, files in os.walk(self.prefix):
            for name in dirs + files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                self.assertEqual(st.st_uid, 0, path)
                self.assertEqual(st.st_mode & (stat.S_ISUID | stat.S_ISGID), 0, path)
                if not stat.S_ISLNK(st.st_mode):
                    self.assertEqual(st.st_mode & (stat.S_IWGRP | stat.S_IWOTH), 0, path)
        self.assertEqual(sorted(os.listdir(os.path.join(self.prefix, "lib"))), ["talvo"])
        self.assertIsNotNone(self.service.wait_request("/health", since=seen, timeout=30),
                             "the new version did not start")

    def test_a_genuine_update_installs_as_root(self):
        # Packed as with umask 000: files and folders open to everyone.
        offer_signed_update(self.service, self.tmp, self.folder,
                            files={"helper": (b"#!/bin/sh\n", 0o6755), "notes/readme.txt": (b"x", 0o666)},
                            folder_mode=0o777)
        app = self.start_as_user()
        self.accept_update(app)
        program = os.path.realpath(os.path.join(self.folder, "talvo"))
        self.assertEqual(os.path.realpath(self.consent.requests[0][0]), program, self.consent.requests)
        seen = len(self.service.requests)
        self.consent.go_ahead()
        self.assert_installed_as_root(app, seen)
        modes = {rel: stat.S_IMODE(os.stat(os.path.join(self.folder, rel)).st_mode)
                 for rel in ("helper", "notes", "notes/readme.txt", "talvo-app.json", "icons")}
        self.assertEqual(modes, {"helper": 0o755, "notes": 0o755, "notes/readme.txt": 0o644,
                                 "talvo-app.json": 0o644, "icons": 0o755})
        self.assertTrue(wait_until(lambda: any(os.path.realpath("/proc/%d/exe" % p) == program
                                               for p in processes_of(USER[0]) if os.path.exists("/proc/%d/exe" % p)),
                                   10), "the new version does not run as the user")

    def test_files_rewritten_while_the_prompt_is_up_never_reach_the_prefix(self):
        offer_signed_update(self.service, self.tmp, self.folder, files={"helper": (b"#!/bin/sh\n", 0o6755)})
        app = self.start_as_user()
        self.accept_update(app)
        # Everything of the test's but the home, whose own files (settings,
        # the engine's caches) are not on the update's road and would only
        # break the session; the user's temporary folder is among them.
        roots = [os.path.join(self.tmp, n) for n in os.listdir(self.tmp) if n != "home"]
        roots += ["/dev/shm"] + ["/proc/%d/fd" % p for p in processes_of(USER[0])]
        attack = subprocess.run([SYSTEM_PYTHON, "-c", ATTACKER, PAYLOAD.decode()] + roots, user=USER[0],
                                group=USER[1], extra_groups=[], capture_output=True, text=True, timeout=120,
                                env={"PATH": "/usr/bin:/bin", "HOME": self.home.home}, cwd="/")
        self.assertEqual(attack.returncode, 0, attack.stderr)
        seen = len(self.service.requests)
        self.consent.go_ahead()
        self.assertEqual(app.wait_exit(60), 0, app.output())
        for folder, dirs, files in os.walk(self.prefix):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        self.assertNotIn(b"ATTACKER-PAYLOAD", f.read(), path)
        self.assert_installed_as_root(app, seen)

    def test_a_signature_wrapped_in_lines_installs(self):
        offer_signed_update(self.service, self.tmp, self.folder)
        entry = self.service.manifest["platforms"]["linux-x86_64-app"]
        flat = entry["signature"]
        # As base64 prints it: lines of 76 characters.
        entry["signature"] = "".join(flat[i:i + 76] + "\n" for i in range(0, len(flat), 76))
        app = self.start_as_user()
        self.accept_update(app)
        seen = len(self.service.requests)
        self.consent.go_ahead()
        self.assert_installed_as_root(app, seen)

    def test_a_release_that_is_not_newer_asks_no_consent(self):
        # A genuine signed release of the installed version, offered under a
        # newer version's number.
        before = sorted(os.listdir(self.folder))
        with open(os.path.join(self.folder, "talvo-app.json")) as f:
            installed = json.load(f)["version"]
        offer_signed_update(self.service, self.tmp, self.folder, version=installed)
        self.service.manifest["version"] = "9.9.9"
        app = self.start_as_user()
        prompt = self.install_from_the_menu(app)
        self.assertIsNotNone(self.service.wait_request("/downloads/desktop/talvo.tar.gz", timeout=30), app.output())
        # The warning that follows any failed update, in place of the prompt.
        notice = wait_until(lambda: [w for w in find_update_dialogs(self.display) if w != prompt], 30, 0.3)
        self.assertTrue(notice, "no warning appeared\n" + app.output())
        self.assertFalse(self.consent.asked.is_set(), self.consent.requests)
        self.assertIsNone(app.proc.poll())
        self.assertEqual(sorted(os.listdir(self.folder)), before)
        self.assertEqual(sorted(os.listdir(os.path.join(self.prefix, "lib"))), ["talvo"])

    def test_the_privileged_step_ends_on_a_signal_while_it_waits_for_its_request(self):
        program = os.path.join(self.folder, "talvo")
        before = sorted(os.listdir(self.folder))
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                step = subprocess.Popen([program, "--privileged-install"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env={"PATH": "/usr/bin:/bin"}, cwd="/")
                step.stdin.write(b"part of a request")
                step.stdin.flush()
                bit = 1 << (sig - 1)

                def catches():
                    with open("/proc/%d/status" % step.pid) as f:
                        for line in f:
                            if line.startswith("SigCgt:"):
                                return int(line.split()[1], 16) & bit
                    return 0
                self.assertTrue(wait_until(catches, 10, 0.01), "the step never caught the signal")
                time.sleep(0.2)
                step.send_signal(sig)
                # Its input stays open: the rest of the request never comes.
                try:
                    step.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    step.kill()
                    step.wait()
                    self.fail("the step went on waiting for its request")
                finally:
                    step.stdin.close()
                out = step.stdout.read()
                step.stdout.close()
                step.stderr.close()
                self.assertEqual(step.returncode, 2, out)
                self.assertEqual(sorted(os.listdir(self.folder)), before)
                self.assertEqual(sorted(os.listdir(os.path.join(self.prefix, "lib"))), ["talvo"])

    def test_the_privileged_step_refuses_what_does_not_verify(self):
        # Run as root directly, with no display: the step is taken before the
        # window toolkit starts, and a request that does not verify changes
        # nothing.
        before = sorted(os.listdir(self.folder))
        program = os.path.join(self.folder, "talvo")
        for request in (b"", b"not a signature\n" + b"\x1f\x8b" + b"x" * 100):
            with self.subTest(request=request[:20]):
                env = {"PATH": "/usr/bin:/bin"}
                done = subprocess.run([program, "--privileged-install"], input=request, capture_output=True,
                                      env=env, timeout=30, cwd="/")
                self.assertNotEqual(done.returncode, 0)
                self.assertNotIn(b"display", done.stderr.lower())
                self.assertEqual(sorted(os.listdir(self.folder)), before)
                self.assertEqual(sorted(os.listdir(os.path.join(self.prefix, "lib"))), ["talvo"])


if __name__ == "__main__":
    unittest.main()
