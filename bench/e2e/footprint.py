#!/usr/bin/python3
"""What the bridge costs before it relays a byte: start to accepting hosts,
peak memory after answering a host's INIT, the GUI libraries mapped (none
are wanted), `--version` against `socat -V` (paired runs), and `status`
against the running bridge. Headless, on a free port of its own, with a
private runtime folder.

  footprint.py --program BUILD/xelbdevmgrx [--json FILE] [--runs N]

Standard library only; socat from Debian for the yardstick.
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from freeport import free_port  # noqa: E402
from hostlink import REPLY_PATTERN, init_request  # noqa: E402

# Targets.
PEAK_RSS_MB = 8.0
VERSION_OF_SOCAT = 2.0
STATUS_MS = 10.0
START_MS = 15.0

# Libraries of a desktop: none of them belongs in the bridge (libdbus-1 does:
# libpcap links it).
GUI_LIBRARY = re.compile(r"/lib(Qt6|X11|xcb|EGL|GL|GLX|OpenGL|fontconfig|freetype|icu|"
                         r"xkbcommon|harfbuzz|png)[^/]*\.so")


def bridge_env(runtime):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["XDG_RUNTIME_DIR"] = runtime
    env["XELBDEVMGRX_RUNTIME_DIR"] = runtime
    return env


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def start_bridge(program, port, runtime):
    started = time.monotonic()
    proc = subprocess.Popen([program, "--headless", "--quiet", "--port", str(port)],
                            env=bridge_env(runtime), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = started + 20
    while not accepts(port):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise SystemExit("the bridge does not accept hosts")
        time.sleep(0.0005)
    return proc, (time.monotonic() - started) * 1000.0


def stop_bridge(proc):
    proc.terminate()
    proc.wait(timeout=15)


def answer_init(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as host:
        host.sendall(init_request(1))
        received = b""
        deadline = time.monotonic() + 5
        while REPLY_PATTERN not in received and time.monotonic() < deadline:
            chunk = host.recv(4096)
            if not chunk:
                break
            received += chunk
        if REPLY_PATTERN not in received:
            raise SystemExit("no INIT reply")


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def gui_libraries(pid):
    with open("/proc/%d/maps" % pid) as f:
        return sorted({m.group(0) for m in (GUI_LIBRARY.search(line) for line in f) if m})


def wall_ms(command, env=None):
    started = time.monotonic()
    subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=False)
    return (time.monotonic() - started) * 1000.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--json")
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    socat = shutil.which("socat")
    if socat is None:
        raise SystemExit("socat is not installed (scripts/install-deps.sh installs it)")

    rows = []
    with tempfile.TemporaryDirectory(prefix="footprint-") as runtime:
        port = free_port()
        starts = []
        for _ in range(5):
            proc, start_ms = start_bridge(args.program, port, runtime)
            starts.append(start_ms)
            stop_bridge(proc)
        proc, _ = start_bridge(args.program, port, runtime)
        try:
            answer_init(port)
            peak_mb = status_kb(proc.pid, "VmHWM") / 1024.0
            mapped = gui_libraries(proc.pid)
            env = bridge_env(runtime)
            status = [wall_ms([args.program, "status", "--port", str(port)], env)
                      for _ in range(args.runs)]
        finally:
            stop_bridge(proc)
    ratios = []
    for _ in range(args.runs):
        ours = wall_ms([args.program, "--version"])
        theirs = wall_ms([socat, "-V"])
        ratios.append(ours / theirs)

    rows.append(("Start to accepting hosts, headless (ms, median of 5)",
                 statistics.median(starts), START_MS))
    rows.append(("Peak memory after an INIT reply, headless (VmHWM, MB)", peak_mb, PEAK_RSS_MB))
    rows.append(("GUI libraries mapped, headless", float(len(mapped)), 0.0))
    rows.append(("--version wall, times socat -V's (paired, median)",
                 statistics.median(ratios), VERSION_OF_SOCAT))
    rows.append(("status against a running bridge (ms wall, median)",
                 statistics.median(status), STATUS_MS))
    print("| measure | value | target | met |")
    print("|---|---|---|---|")
    for name, value, target in rows:
        print("| %s | %.2f | <= %.2f | %s |" % (name, value, target,
                                                "yes" if value <= target else "NO"))
    if mapped:
        print("GUI libraries mapped: " + ", ".join(mapped))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rows": [{"name": n, "value": v, "target": t} for n, v, t in rows],
                       "gui_libraries": mapped}, f, indent=1)


if __name__ == "__main__":
    main()
