#!/usr/bin/env python3
"""Start-up probe: runs the loopback build of the program N times under Xvfb
against the fake service and measures, from exec, when the launch page's
/health probe reaches the service and when /home is requested, and the
proportional memory (PSS) of the whole process tree 5 s after /home loaded.
The same is measured for a bare WebKitGTK window loading /home directly.

usage: startup_probe.py TALVO BARE_WINDOW [RUNS]
  TALVO: the program of the loopback build (site http://127.0.0.1:38517),
  BARE_WINDOW: bench/bare_window of any build with the window shell."""

import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from fake_service import FakeService  # noqa: E402
from harness import Display, Home  # noqa: E402

PORT = 38517


def tree(pid):
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return pids


def pss_kb(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_run(display, cmd, expect_health):
    svc = FakeService(PORT).start()
    tmp = tempfile.mkdtemp(prefix="talvo-probe-")
    home = Home(tmp)
    try:
        t0 = time.monotonic()
        env = home.env(display)
        # Compare like with like: the program turns the DMA-BUF renderer off
        # when there is no GPU render node, so the baseline does too.
        if not any(n.startswith("renderD") for n in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else [])):
            env.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        health = svc.wait_request("/health", 30) if expect_health else None
        home_req = svc.wait_request("/home", 30)
        loaded = svc.wait_report(lambda r: r.get("page") == "/home", 30)
        if home_req is None or loaded is None:
            raise RuntimeError("the run did not reach /home")
        time.sleep(5)
        pss = pss_kb(tree(proc.pid))
        proc.terminate()
        proc.wait(10)
        return ((health.time - t0) if health else None, home_req.time - t0, pss)
    finally:
        svc.stop()
        subprocess.run(["rm", "-rf", tmp])


def summary(name, values, unit, scale=1.0):
    vals = [v * scale for v in values if v is not None]
    if not vals:
        return
    print("%-34s min %8.1f  median %8.1f  max %8.1f %s" % (name, min(vals), statistics.median(vals), max(vals), unit))


def main():
    app, bare = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    with Display() as display:
        results = {"talvo": [], "bare": []}
        for _ in range(runs):
            results["talvo"].append(one_run(display, [app], True))
            results["bare"].append(one_run(display, [bare, "http://127.0.0.1:%d/home" % PORT], False))
    print("runs: %d" % runs)
    summary("talvo: exec -> /health probe", [r[0] for r in results["talvo"]], "ms", 1000)
    summary("talvo: exec -> /home requested", [r[1] for r in results["talvo"]], "ms", 1000)
    summary("bare window: exec -> /home requested", [r[1] for r in results["bare"]], "ms", 1000)
    summary("talvo: PSS of process tree", [r[2] for r in results["talvo"]], "MB", 1 / 1024)
    summary("bare window: PSS of process tree", [r[2] for r in results["bare"]], "MB", 1 / 1024)
    t = statistics.median(r[1] for r in results["talvo"])
    b = statistics.median(r[1] for r in results["bare"])
    print("start to /home ratio (median): %.2f (goal <= 1.2)" % (t / b))
    print("PSS difference (median): %.1f MB (goal <= 10)" % ((statistics.median(r[2] for r in results["talvo"]) -
                                                          statistics.median(r[2] for r in results["bare"])) / 1024))


if __name__ == "__main__":
    main()
