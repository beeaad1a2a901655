"""End-to-end harness: a private Xvfb display (with openbox where window
management matters) or a headless Wayland compositor, a temporary home with XDG folders, a fake system
browser registered as the default handler, the fake Talvo service, and the
real program. Tests observe what a user sees: window titles (xprop),
screenshots, keystrokes (xdotool), files, requests the service received."""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from fake_service import FakeService  # noqa: E402

BINARY = os.environ.get("TALVO_E2E_BINARY", "")
PORT = int(os.environ.get("TALVO_E2E_PORT", "38517"))
ARTIFACTS = os.environ.get("TALVO_E2E_ARTIFACTS", os.path.join(tempfile.gettempdir(), "talvo-e2e"))
# The system's Python, for scripts run as another user (the one running the
# tests may live in root's home, which no one else may enter).
SYSTEM_PYTHON = "/usr/bin/python3"


def wait_until(pred, timeout=20.0, interval=0.1):
    """Polls pred until it returns something truthy; returns it, or None."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def free_display():
    for n in range(90, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    raise RuntimeError("no free X display number")


class Display:
    def __init__(self, window_manager=False):
        self.window_manager = window_manager
        self.procs = []

    def __enter__(self):
        n = free_display()
        self.name = ":%d" % n
        # -noreset: by default the server starts afresh whenever its last
        # client leaves (the readiness probe below is one), and refuses every
        # connection meanwhile; the window manager, started right after,
        # would sometimes find no display and leave the test without one.
        xvfb = subprocess.Popen(
            ["Xvfb", self.name, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(xvfb)
        # Ready once it answers a client, not merely once its socket exists.
        if not wait_until(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n) and self.answers(), 10):
            raise RuntimeError("Xvfb did not start")
        if self.window_manager:
            # A window manager that finds no display ends at once: tried
            # again, then the test fails plainly rather than without one.
            for _ in range(3):
                wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.name),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.procs.append(wm)
                if wait_until(lambda: wm.poll() is None and
                              self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).find("window id") >= 0, 10):
                    break
            else:
                self.__exit__()
                raise RuntimeError("openbox did not start")
        return self

    def answers(self):
        try:
            return subprocess.run(["xprop", "-root", "-len", "0"], env=dict(os.environ, DISPLAY=self.name),
                                  capture_output=True, timeout=5).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def run(self, args, check=False):
        out = subprocess.run(args, env=dict(os.environ, DISPLAY=self.name), capture_output=True, text=True,
                             check=check, timeout=30)
        return out.stdout

    def client_env(self):
        """What the program's environment needs to use this display (and no
        Wayland compositor the test runner may have)."""
        return {"DISPLAY": self.name, "WAYLAND_DISPLAY": None}

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


class Wayland:
    """A headless Wayland compositor (weston, drawing in software) with one
    output of the given size, in a runtime folder of its own, and no X server."""

    def __init__(self, width=1600, height=1000):
        self.width, self.height = width, height
        self.proc = None

    def __enter__(self):
        self.runtime = tempfile.mkdtemp(prefix="talvo-wayland-")
        os.chmod(self.runtime, 0o700)
        self.socket = os.path.join(self.runtime, "wayland-talvo")
        self.log_path = os.path.join(self.runtime, "weston.log")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["XDG_RUNTIME_DIR"] = self.runtime
        self.proc = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--no-config", "--idle-time=0",
             "--socket=wayland-talvo", "--width=%d" % self.width, "--height=%d" % self.height,
             "--log=" + self.log_path],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(self.answers, 10):
            self.__exit__()
            raise RuntimeError("weston did not start")
        return self

    def answers(self):
        if self.proc.poll() is not None:
            return False
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(self.socket)
                return True
            except OSError:
                return False

    def client_env(self):
        # A path names the socket wherever the program's own runtime folder is.
        return {"DISPLAY": None, "WAYLAND_DISPLAY": self.socket, "GDK_BACKEND": "wayland"}

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        shutil.rmtree(self.runtime, ignore_errors=True)


class Home:
    """A temporary home with XDG folders and a fake default browser that
    records each URL it is given (and answers a sign-in start address)."""

    def __init__(self, root):
        self.root = root
        self.home = os.path.join(root, "home")
        self.config = os.path.join(self.home, ".config")
        self.data = os.path.join(self.home, ".local", "share")
        self.runtime = os.path.join(root, "run")
        self.browser_log = os.path.join(root, "browser.log")
        for d in (self.home, self.config, self.data, os.path.join(self.data, "applications"), self.runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        # The browser runs as whoever runs the program: its script and
        # interpreter lie where any user can reach them, not in the source
        # tree or the test runner's Python, which may be inside root's home.
        browser = os.path.join(root, "fake_browser.py")
        shutil.copyfile(os.path.join(HERE, "fake_browser.py"), browser)
        os.chmod(browser, 0o644)
        script = os.path.join(root, "fake-browser")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (SYSTEM_PYTHON, browser))
        os.chmod(script, 0o755)
        with open(os.path.join(self.data, "applications", "fake-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                    "x-scheme-handler/tel;\nNoDisplay=true\n" % script)
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for s in ("http", "https", "mailto", "tel"):
                f.write("x-scheme-handler/%s=fake-browser.desktop\n" % s)

    def env(self, display, language=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LC_", "LANG"))}
        env.update({
            "HOME": self.home, "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": self.data, "XDG_RUNTIME_DIR": self.runtime, "LANG": "C.UTF-8",
            "FAKE_BROWSER_LOG": self.browser_log, "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        })
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if language:
            env["LANGUAGE"] = language
        for k, v in display.client_env().items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def browser_urls(self):
        try:
            with open(self.browser_log) as f:
                return [line.rstrip("\n") for line in f if line.strip()]
        except FileNotFoundError:
            return []


class App:
    """The real program, started with the test's home and display."""

    def __init__(self, display, home, language=None, binary=None, args=(), user=None, env=None, without_home=False):
        """`user`: a (uid, gid) pair to run the program as, with no
        supplementary groups, from the root folder (the test's working
        folder may be one that user cannot enter); `binary` must then be a
        copy that user can reach (E2ETestCase.start sees to it); `env`:
        variables added to the home's; `without_home`: no HOME in its
        environment."""
        self.display = display
        self.home = home
        self.log_path = os.path.join(home.root, "app-%d.log" % int(time.time() * 1000))
        self.log = open(self.log_path, "wb")
        full_env = {**home.env(display, language), **(env or {})}
        if without_home:
            del full_env["HOME"]
        as_user = {"user": user[0], "group": user[1], "extra_groups": [], "cwd": "/"} if user else {}
        try:
            self.proc = subprocess.Popen([binary or BINARY, *args], env=full_env, stdout=self.log,
                                         stderr=subprocess.STDOUT, start_new_session=True, **as_user)
        except BaseException:
            self.log.close()
            raise

    def window(self, timeout=20):
        """The X window id of the program's main window: the largest visible
        window of the process (menus and dialogs are smaller), remembered."""
        if getattr(self, "_window", None):
            return self._window

        def find():
            out = self.display.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)])
            best, area = None, 0
            for w in out.split():
                geo = self.display.run(["xdotool", "getwindowgeometry", w])
                for line in geo.splitlines():
                    if "Geometry:" in line:
                        wd, ht = line.split(":")[1].strip().split("x")
                        if int(wd) * int(ht) > area:
                            best, area = w, int(wd) * int(ht)
            return best if area >= 400 * 300 else None
        self._window = wait_until(find, timeout)
        return self._window

    def title(self):
        w = self.window(5)
        if not w:
            return None
        out = self.display.run(["xprop", "-id", w, "WM_NAME"])
        if "=" not in out:
            return None
        value = out.split("=", 1)[1].strip()
        if value.startswith('"') and value.endswith('"'):
            value = value[1:-1]
        return value

    def wait_title(self, expected, timeout=20):
        return wait_until(lambda: self.title() == expected, timeout)

    def key(self, *keys):
        w = self.window(5)
        self.display.run(["xdotool", "windowfocus", "--sync", w])
        for k in keys:
            self.display.run(["xdotool", "key", "--window", w, "--clearmodifiers", k])

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def output(self):
        if not self.log.closed:  # stop() closes it; a failed test still reads it
            self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self.log.close()


def screenshot(display, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name + ".png")
    display.run(["import", "-window", "root", path])
    return path


class E2ETestCase(unittest.TestCase):
    """Each test gets a display, a home, a fake service; self.start() runs the program."""

    window_manager = False
    service_up = True

    def setUp(self):
        if not BINARY or not os.path.exists(BINARY):
            self.fail("TALVO_E2E_BINARY is not set to the loopback build of the program")
        self.tmp = tempfile.mkdtemp(prefix="talvo-e2e-")
        self.display = self.open_display()
        self.home = Home(self.tmp)
        self.service = FakeService(PORT)
        if self.service_up:
            self.service.start()
        self.apps = []

    def tearDown(self):
        for a in self.apps:
            a.stop()
        failed = self._failed()
        if failed:
            for a in self.apps:
                sys.stderr.write("--- program output (%s)\n%s\n" % (a.log_path, a.output()))
        self.service.stop()
        self.display.__exit__(None, None, None)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def open_display(self):
        """The display the program runs on; entered here, left in tearDown."""
        return Display(self.window_manager).__enter__()

    def _failed(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is not None:  # Python 3.11 and later
            return any(t is self for t, _ in result.failures + result.errors)
        return any(e for _, e in (getattr(outcome, "errors", None) or []) if e)

    def start(self, language=None, **kw):
        """Runs the program; one run as another user (`user`) without a
        `binary` of its own runs program_for_others()."""
        if kw.get("user") and not kw.get("binary"):
            kw["binary"] = self.program_for_others()
        app = App(self.display, self.home, language=language, **kw)
        self.apps.append(app)
        return app

    def program_for_others(self):
        """The loopback build installed under the test's folder, which is
        opened to every user, for a program run as another user: the build
        folder may lie in a home no one else may enter (root's is 0700).
        Installed once per test; returns its launcher link."""
        if not getattr(self, "_program_for_others", None):
            os.chmod(self.tmp, 0o755)
            self._program_for_others = install_program(self.tmp)
        return self._program_for_others


def install_program(tmp, prefix=None):
    """Installs the loopback build as a user would, under `prefix` (by
    default tmp/apps/talvo), and returns its launcher link bin/talvo."""
    build = os.environ.get("TALVO_E2E_BUILD_DIR", "")
    prefix = prefix or os.path.join(tmp, "apps", "talvo")
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, capture_output=True)
    program = os.path.join(prefix, "bin", "talvo")
    if not (os.path.isfile(program) and os.access(program, os.X_OK)):
        raise RuntimeError("the install laid out no program under " + prefix)
    return program


def offer_update(service, archive_url, signature="", version="9.9.9"):
    """Has the fake service offer `version` for this platform."""
    service.manifest = {"version": version, "platforms": {
        "linux-x86_64-app": {"url": archive_url, "signature": signature or "bm90IGEgc2lnbmF0dXJl"}}}


def offer_signed_update(service, tmp, folder, version="9.9.9", files=None, compresslevel=9, folder_mode=None):
    """Has the fake service offer `version`: a signed archive of a copy of
    the application folder `folder`, holding a NEW-VERSION file and `files`
    ({relative path: (bytes, mode)}) besides, its marker (when there is one)
    naming `version`; every folder in it with `folder_mode` when given."""
    stage = os.path.join(tmp, "stage", "talvo")
    shutil.rmtree(os.path.dirname(stage), ignore_errors=True)
    shutil.copytree(folder, stage, symlinks=True)
    with open(os.path.join(stage, "NEW-VERSION"), "w") as f:
        f.write(version + "\n")
    for rel, (data, mode) in (files or {}).items():
        path = os.path.join(stage, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
    marker = os.path.join(stage, "talvo-app.json")
    if os.path.exists(marker):
        with open(marker) as f:
            mark = json.load(f)
        mark["version"] = version
        with open(marker, "w") as f:
            json.dump(mark, f)
    if folder_mode is not None:
        for here, dirs, _ in os.walk(stage):
            os.chmod(here, folder_mode)
    archive = os.path.join(tmp, "talvo.tar.gz")
    with tarfile.open(archive, "w:gz", compresslevel=compresslevel) as tar:
        tar.add(stage, arcname="talvo")
    build = os.environ.get("TALVO_E2E_BUILD_DIR", "")
    subprocess.run(["minisign", "-S", "-s", os.path.join(build, "keys", "test.key"), "-m", archive,
                    "-t", "talvo " + version], check=True, capture_output=True)
    with open(archive + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    with open(archive, "rb") as f:
        service.add_page("/downloads/desktop/talvo.tar.gz", f.read(), content_type="application/gzip")
    service.manifest = {
        "version": version, "notes": "A newer Talvo", "pub_date": "2026-12-01T10:00:00Z",
        "platforms": {"linux-x86_64-app": {"url": service.origin + "/downloads/desktop/talvo.tar.gz",
                                           "signature": signature}}}


class RootConsent:
    """A stand-in for pkexec, first in the PATH it names: it hands its
    arguments and its standard descriptors to this (root) test process,
    which runs them as root, as pkexec does after consent, once the test
    says go_ahead(); until then the "prompt" is up. Each request's argument
    list is kept in `requests`."""

    def __init__(self, root):
        self.bin = os.path.join(root, "consent-bin")
        self.socket_path = os.path.join(root, "consent.sock")
        os.makedirs(self.bin, exist_ok=True)
        self.requests = []
        self.statuses = []
        self.asked = threading.Event()
        self.allowed = threading.Event()
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.socket_path)
        os.chmod(self.socket_path, 0o777)
        self.listener.listen(4)
        with open(os.path.join(self.bin, "pkexec"), "w") as f:
            f.write("#!%s\n"
                    "import json, socket, sys\n"
                    "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                    "s.connect(%r)\n"
                    "socket.send_fds(s, [json.dumps(sys.argv[1:]).encode()], [0, 1, 2])\n"
                    "answer = s.recv(16)\n"
                    "sys.exit(int(answer) if answer else 127)\n" % (SYSTEM_PYTHON, self.socket_path))
        os.chmod(os.path.join(self.bin, "pkexec"), 0o755)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                message, fds, _, _ = socket.recv_fds(conn, 1 << 20, 3)
                argv = json.loads(message)
                self.requests.append(argv)
                self.asked.set()
                self.allowed.wait()
                try:
                    # pkexec's rules: an absolute program, a bare environment.
                    if not argv or not os.path.isabs(argv[0]):
                        status = 127
                    else:
                        status = subprocess.run(argv, stdin=fds[0], stdout=fds[1], stderr=fds[2], cwd="/",
                                                env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}).returncode
                finally:
                    for fd in fds:
                        os.close(fd)
                self.statuses.append(status)
                conn.sendall(str(status).encode())

    def go_ahead(self):
        self.allowed.set()

    def close(self):
        self.allowed.set()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


def answer_dialog(display, dialog, key, timeout=20):
    """Presses `key` in the dialog window `dialog` until the dialog closes,
    and tells whether it did. A press that comes before the freshly shown
    dialog holds the focus is lost (seen now and then on a loaded machine),
    so the press is repeated while the dialog stays up."""
    def viewable():
        return "IsViewable" in display.run(["xwininfo", "-id", dialog])
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        display.run(["xdotool", "windowactivate", "--sync", dialog])
        display.run(["xdotool", "key", key])
        if wait_until(lambda: not viewable(), 3, 0.1):
            return True
    return False


def find_update_dialogs(display):
    """The visible dialogs titled as the update's (English or Arabic)."""
    out = display.run(["xdotool", "search", "--onlyvisible", "--name", "Talvo update|تحديث Talvo"])
    return out.split()
