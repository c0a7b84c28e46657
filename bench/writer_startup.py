#!/usr/bin/env python3
"""kavi-writer's start-up against a bare GTK + WebKitGTK window showing the same page at the same
size: the time from launch to the page's first contentful paint, the time to the first command
from the page being answered, and the resident memory of the program and its web processes at
that moment. Runs under its own virtual X server.

    bench/writer_startup.py [build/release]        (targets: times <= 1.3x, memory <= 1.2x)
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# A smoke run (KAVI_BENCH_SMOKE=1) only checks that the benchmark still runs end to end.
RUNS = 1 if os.environ.get("KAVI_BENCH_SMOKE", "") not in ("", "0") else 7
LINE = b"[bridge] first command answered:"
PAINT = b"[bridge] page painted"


def tree_rss_kib(root):
    """Resident memory of a process and all its descendants, in KiB."""
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(ppid, []).append(int(pid))
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_run(cmd, env, timeout=30.0):
    """(seconds to the first answered command, resident KiB then, seconds to the first paint)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    os.set_blocking(proc.stderr.fileno(), False)
    buf = b""
    answered = painted = None
    try:
        while time.monotonic() - start < timeout:
            chunk = proc.stderr.read()
            if chunk:
                buf += chunk
                now = time.monotonic() - start
                if answered is None and LINE in buf:
                    answered = (now, tree_rss_kib(proc.pid))
                if painted is None and PAINT in buf:
                    painted = now
                if answered and painted is not None:
                    return answered[0], answered[1], painted
            if proc.poll() is not None:
                raise SystemExit(f"{cmd[0]} ended early:\n{buf.decode(errors='replace')}")
            time.sleep(0.002)
        raise SystemExit(f"{cmd[0]}: no answered command and first paint within {timeout} s")
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        proc.wait()


def hardware_gl_possible():
    """The window's own test: a DRM render node or NVIDIA's device, and Mesa not asked for software."""
    soft = os.environ.get("LIBGL_ALWAYS_SOFTWARE", "")
    if soft not in ("", "0", "false"):
        return False
    numbered = lambda d, prefix: os.path.isdir(d) and any(
        n.startswith(prefix) and n[len(prefix):].isdigit() for n in os.listdir(d))
    return numbered("/dev/dri", "renderD") or numbered("/dev", "nvidia")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    writer = os.path.abspath(os.path.join(build, "kavi-writer"))
    bare = os.path.abspath(os.path.join(build, "kavi-bare-webview"))
    for p in (writer, bare):
        if not os.access(p, os.X_OK):
            raise SystemExit(f"{p} is missing: build with GTK and WebKitGTK first")
    work = tempfile.mkdtemp(prefix="kavi-startup-bench.")
    xvfb = None
    try:
        rfd, wfd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                                pass_fds=(wfd,), stderr=subprocess.DEVNULL)
        os.close(wfd)
        display = os.read(rfd, 64).decode().strip()
        env = dict(os.environ, DISPLAY=f":{display}", NO_AT_BRIDGE="1", KAVI_BRIDGE_PROBE="1",
                   HOME=work, XDG_DATA_HOME=os.path.join(work, "data"), XDG_CONFIG_HOME=os.path.join(work, "config"))
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        # kavi-writer draws without hardware acceleration on a machine with no graphics processor;
        # the bare window is made to draw the same way, so the two start the same drawing.
        bare_env = env if hardware_gl_possible() else dict(env, WEBKIT_DISABLE_COMPOSITING_MODE="1")
        results = {"kavi-writer": [], "bare": []}
        one_run([writer], env)  # warm the file cache
        one_run([bare], bare_env)
        for _ in range(RUNS):
            results["kavi-writer"].append(one_run([writer], env))
            results["bare"].append(one_run([bare], bare_env))
        med = {k: tuple(statistics.median(r[i] for r in v) for i in range(3)) for k, v in results.items()}
        (wt, wm, wp), (bt, bm, bp) = med["kavi-writer"], med["bare"]
        print(f"kavi-writer start-up, median of {RUNS} runs each")
        print(f"  time to the page's first contentful paint: {wp * 1000:.0f} ms vs bare {bp * 1000:.0f} ms -> {wp / bp:.2f}x (target <= 1.3x)")
        print(f"  time to first answered command: {wt * 1000:.0f} ms vs bare {bt * 1000:.0f} ms -> {wt / bt:.2f}x (target <= 1.3x)")
        print(f"  resident memory at that moment: {wm / 1024:.0f} MiB vs bare {bm / 1024:.0f} MiB -> {wm / bm:.2f}x (target <= 1.2x)")
        peer = "a bare GTK + WebKitGTK window showing the same page at the same size"
        print(f"[figure] kavi-writer first contentful paint = {wp / bp:.3f}× | peer: {peer} | target: <= 1.3")
        print(f"[figure] kavi-writer first answered command = {wt / bt:.3f}× | peer: {peer} | target: <= 1.3")
        print(f"[figure] kavi-writer start-up memory = {wm / bm:.3f}× | peer: {peer} | target: <= 1.2", flush=True)
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
