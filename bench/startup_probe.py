#!/usr/bin/env python3
"""Start-up probe: compares the loopback build of the program with a bare
WebKitGTK window that loads the site's /home directly, under one Xvfb display,
against the fake service.

Start-up phase: RUNS interleaved runs of each (after one unmeasured warm-up
run each), measuring from exec until the /home page's `load` event, which the
page reports with a beacon that the service records as it arrives; also, for
the program, until its launch page's /health probe and the /home request.

Memory and idle phase (MEMORY_RUNS runs of each, one at a time so that shared
pages are not split between the two): the proportional set size (PSS) of the
whole process tree PSS_AT seconds after exec (by default 30 s, after the
program's first scheduled update check at 20 s), then the CPU time the tree
uses over the next IDLE seconds, as a share of one processor.

Both are started with the same environment, WEBKIT_DISABLE_DMABUF_RENDERER=1
included where there is no GPU render node (the program sets it there itself).

The program is measured as installed: when TALVO is a build's program, that
build is first installed into a temporary prefix (cmake --install) and the
installed copy runs. Only an installed copy's scheduled update check goes as
far as asking the service, so only then does the PSS sample include the HTTP
library and the TLS stack it loads.

usage: startup_probe.py [options] TALVO BARE_WINDOW [RUNS]
  TALVO: the program of a loopback build (site http://127.0.0.1:PORT), or an
         installed copy of one,
  BARE_WINDOW: bench/bare_window of any build with the window shell.
options:
  --port N          the port of the loopback build's site (default: $TALVO_E2E_PORT or 38517)
  --memory-runs N   runs of each in the memory and idle phase (default 1; 0 skips the phase)
  --pss-at S        seconds from exec to the PSS sample (default 30)
  --idle S          seconds of idle CPU measured after the sample (default 60; 0 skips it)"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from fake_service import REPORT_SCRIPT, FakeService, page  # noqa: E402
from harness import Display, Home  # noqa: E402

# The load beacon: sent once the page and everything it holds has loaded.
BEACON_SCRIPT = """
addEventListener('load', () => {
  navigator.sendBeacon('/beacon?t=' + Math.round(performance.now()));
});
"""

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Where a loopback build's scheduled update check asks (20 s after start).
MANIFEST_ROUTE = "/downloads/desktop/latest.json"


def tree(pid):
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return pids


def pss_kb(pids, field="Pss:"):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith(field):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    """User and system time of each process (its threads included)."""
    out = {}
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[p] = int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return out


def installed(program, prefix):
    """The program to run: a build's program is installed under `prefix`
    first; anything else is taken as installed already."""
    build = os.path.dirname(os.path.abspath(program))
    if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        return program
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(prefix, "lib", "talvo", "talvo")


def probe_env(home, display):
    env = home.env(display)
    # Compare like with like: the program turns the DMA-BUF renderer off
    # when there is no GPU render node, so the baseline does too.
    nodes = os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []
    if not any(n.startswith("renderD") for n in nodes):
        env.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
    return env


class Run:
    """One start of a program with a fresh home and a fresh service."""

    def __init__(self, display, port, cmd):
        self.svc = FakeService(port)
        self.svc.add_page("/home", page("Talvo Home", "<h1>Home</h1>", REPORT_SCRIPT + BEACON_SCRIPT))
        self.svc.add_page("/beacon", b"", status=204, content_type=None)
        self.svc.start()
        self.tmp = tempfile.mkdtemp(prefix="talvo-probe-")
        env = probe_env(Home(self.tmp), display)
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)

    def since_exec(self, route, timeout=30):
        req = self.svc.wait_request(route, timeout)
        return None if req is None else req.time - self.t0

    def loaded(self):
        """Seconds from exec to the /home page's load beacon."""
        t = self.since_exec("/beacon")
        if t is None:
            raise RuntimeError("%s did not load /home" % self.proc.args[0])
        return t

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        # Nothing of this run may linger into the next one.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(10)
        self.svc.stop()
        subprocess.run(["rm", "-rf", self.tmp])


def start_run(display, port, cmd, expect_health):
    run = Run(display, port, cmd)
    try:
        health = run.since_exec("/health") if expect_health else None
        home = run.since_exec("/home")
        return {"health": health, "home": home, "loaded": run.loaded()}
    finally:
        run.stop()


def memory_run(display, port, cmd, pss_at, idle, expect_update_check):
    run = Run(display, port, cmd)
    try:
        run.loaded()
        time.sleep(max(0.0, run.t0 + pss_at - time.monotonic()))
        pids = tree(run.proc.pid)
        pss, rss = pss_kb(pids), pss_kb(pids, "Rss:")
        # A sample taken before the program's first exchange would leave out
        # the HTTP library and its TLS stack.
        if expect_update_check and run.svc.wait_request(MANIFEST_ROUTE, timeout=0) is None:
            raise RuntimeError("%s had not asked for the update manifest by %g s; is it installed?" % (cmd[0], pss_at))
        cpu = None
        if idle > 0:
            before = cpu_ticks(tree(run.proc.pid))
            t1 = time.monotonic()
            time.sleep(idle)
            after = cpu_ticks(tree(run.proc.pid))
            elapsed = time.monotonic() - t1
            used = sum(t - before.get(p, 0) for p, t in after.items())
            cpu = 100.0 * used / CLOCK_TICKS / elapsed
        return {"pss": pss, "rss": rss, "cpu": cpu}
    finally:
        run.stop()


def summary(name, values, unit, scale=1.0):
    vals = [v * scale for v in values if v is not None]
    if not vals:
        return None
    print("%-38s min %8.1f  median %8.1f  max %8.1f %s" % (name, min(vals), statistics.median(vals), max(vals), unit))
    return statistics.median(vals)


def main():
    ap = argparse.ArgumentParser(usage=__doc__.split("usage: ", 1)[1])
    ap.add_argument("talvo")
    ap.add_argument("bare")
    ap.add_argument("runs", nargs="?", type=int, default=10)
    ap.add_argument("--port", type=int, default=int(os.environ.get("TALVO_E2E_PORT", "38517")))
    ap.add_argument("--memory-runs", type=int, default=1)
    ap.add_argument("--pss-at", type=float, default=30.0)
    ap.add_argument("--idle", type=float, default=60.0)
    args = ap.parse_args()

    url = "http://127.0.0.1:%d/home" % args.port
    prefix = tempfile.mkdtemp(prefix="talvo-probe-prefix-")
    try:
        measure(args, [installed(args.talvo, prefix)], [args.bare, url])
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


def measure(args, talvo_cmd, bare_cmd):
    start = {"talvo": [], "bare": []}
    memory = {"talvo": [], "bare": []}
    with Display() as display:
        # Warm-up: the first start after a build reads everything from disk.
        start_run(display, args.port, talvo_cmd, True)
        start_run(display, args.port, bare_cmd, False)
        for i in range(args.runs):
            # Interleaved, and each goes first every other time.
            order = [("talvo", talvo_cmd, True), ("bare", bare_cmd, False)]
            for name, cmd, health in order if i % 2 == 0 else reversed(order):
                start[name].append(start_run(display, args.port, cmd, health))
        for _ in range(args.memory_runs):
            for name, cmd in (("talvo", talvo_cmd), ("bare", bare_cmd)):
                memory[name].append(memory_run(display, args.port, cmd, args.pss_at, args.idle, name == "talvo"))

    print("runs: %d interleaved (start-up), %d each (memory and idle)" % (args.runs, args.memory_runs))
    summary("talvo: exec -> /health probe", [r["health"] for r in start["talvo"]], "ms", 1000)
    summary("talvo: exec -> /home requested", [r["home"] for r in start["talvo"]], "ms", 1000)
    summary("bare window: exec -> /home requested", [r["home"] for r in start["bare"]], "ms", 1000)
    t = summary("talvo: exec -> /home loaded", [r["loaded"] for r in start["talvo"]], "ms", 1000)
    b = summary("bare window: exec -> /home loaded", [r["loaded"] for r in start["bare"]], "ms", 1000)
    print("exec -> /home loaded ratio (medians): %.2f (goal <= 1.10)" % (t / b))
    if args.memory_runs > 0:
        label = "PSS of process tree at %g s" % args.pss_at
        tp = summary("talvo: " + label, [r["pss"] for r in memory["talvo"]], "MB", 1 / 1024)
        bp = summary("bare window: " + label, [r["pss"] for r in memory["bare"]], "MB", 1 / 1024)
        print("PSS difference (medians): %+.1f MB (goal <= +6)" % (tp - bp))
        # PSS splits a library's pages among every process that maps it, other
        # programs' web engines included; the RSS sum does not, so it shows
        # whether a PSS difference is the program's or the machine's.
        tr = summary("talvo: RSS sum of process tree", [r["rss"] for r in memory["talvo"]], "MB", 1 / 1024)
        br = summary("bare window: RSS sum of process tree", [r["rss"] for r in memory["bare"]], "MB", 1 / 1024)
        print("RSS sum difference (medians): %+.1f MB" % (tr - br))
        if args.idle > 0:
            label = "CPU over %g idle s" % args.idle
            tc = summary("talvo: " + label, [r["cpu"] for r in memory["talvo"]], "%")
            bc = summary("bare window: " + label, [r["cpu"] for r in memory["bare"]], "%")
            print("idle CPU difference (medians): %+.2f %% (goal <= 0)" % (tc - bc))


if __name__ == "__main__":
    main()
