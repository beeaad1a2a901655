"""End-to-end harness: a private Xvfb display (with openbox where window
management matters) or a headless Wayland compositor, a temporary home with XDG folders, a fake system
browser registered as the default handler, the fake Talvo service, and the
real program. Tests observe what a user sees: window titles (xprop),
screenshots, keystrokes (xdotool), files, requests the service received."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from fake_service import FakeService  # noqa: E402

BINARY = os.environ.get("TALVO_E2E_BINARY", "")
PORT = int(os.environ.get("TALVO_E2E_PORT", "38517"))
ARTIFACTS = os.environ.get("TALVO_E2E_ARTIFACTS", os.path.join(tempfile.gettempdir(), "talvo-e2e"))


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
        xvfb = subprocess.Popen(
            ["Xvfb", self.name, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(xvfb)
        # Ready once it answers a client, not merely once its socket exists.
        if not wait_until(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n) and self.answers(), 10):
            raise RuntimeError("Xvfb did not start")
        if self.window_manager:
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.name),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(wm)
            wait_until(lambda: self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).find("window id") >= 0, 10)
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
        script = os.path.join(root, "fake-browser")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (sys.executable, os.path.join(HERE, "fake_browser.py")))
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
    """The real program, started with the test's home and display; with
    `uid`, as that user and group with no HOME in its environment."""

    def __init__(self, display, home, language=None, binary=None, args=(), env=None, uid=None):
        self.display = display
        self.home = home
        self.log_path = os.path.join(home.root, "app-%d.log" % int(time.time() * 1000))
        self.log = open(self.log_path, "wb")
        full_env = {**home.env(display, language), **(env or {})}
        user = {}
        if uid is not None:
            del full_env["HOME"]
            user = {"user": uid, "group": uid, "extra_groups": []}
        self.proc = subprocess.Popen([binary or BINARY, *args], env=full_env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True, **user)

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
        app = App(self.display, self.home, language=language, **kw)
        self.apps.append(app)
        return app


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


def find_update_dialogs(display):
    """The visible dialogs titled as the update's (English or Arabic)."""
    out = display.run(["xdotool", "search", "--onlyvisible", "--name", "Talvo update|تحديث Talvo"])
    return out.split()
