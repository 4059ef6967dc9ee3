#!/usr/bin/python3
"""The real program on a virtual X server (Xvfb) with a window manager
(openbox) and no system tray: its window must stay reachable, in state
Normal or Iconic (WM_STATE), never withdrawn, and the manager serves hosts.
A second start for the same port brings the window forward (Normal), says
that another instance runs and ends with status 0.

Usage: window_test.py <path of xelbdevmgrx>
Skips (status 77) when Xvfb, openbox or xprop is missing.
"""
import ctypes
import ctypes.util
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

WAIT = 20.0          # generous bound for "it happened", seconds
WATCH_TICKS = 30     # status ticks (100 ms) the window is watched for
SKIP = 77

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from freeport import free_port  # noqa: E402

PORT = free_port()


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    fail("timed out waiting until " + what)


def start_x_server():
    """Starts Xvfb on a display number it finds free itself and returns
    (process, ":N") once it accepts clients: the server writes the number to
    -displayfd only when ready, which a socket file appearing does not mean."""
    reader, writer = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(writer), "-screen", "0", "1024x768x24",
                               "-nolisten", "tcp"], pass_fds=(writer,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(writer)
    number = b""
    deadline = time.monotonic() + WAIT
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([reader], [], [], 0.1)
        if ready:
            chunk = os.read(reader, 16)
            if not chunk:
                break
            number += chunk
    os.close(reader)
    if not number.strip().isdigit():
        server.kill()
        server.wait()
        fail("Xvfb did not report a display (status %s)" % server.poll())
    return server, ":" + number.strip().decode()


def accepts():
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=1.0):
            return True
    except OSError:
        return False


def program_window(env):
    """The id of the program's top-level window (by its title), or None."""
    done = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True,
                          text=True, timeout=30)
    # The dialog, by its title and class (Qt's client leader bears the title too).
    match = re.search(r"^\s+(0x[0-9a-f]+) \"XelbDevMgrX\": \(\"xelbdevmgrx\" ", done.stdout,
                      re.MULTILINE)
    return match.group(1) if match else None


def wm_state(env, window):
    """"Normal", "Iconic", "Withdrawn", or None when the window has no WM_STATE."""
    done = subprocess.run(["xprop", "-id", window, "WM_STATE"], env=env, capture_output=True,
                          text=True, timeout=30)
    match = re.search(r"window state: (\w+)", done.stdout)
    return match.group(1) if match else None


def iconify(display, window):
    """Minimises the window as a user would (through the window manager),
    with Xlib's XIconifyWindow."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XIconifyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
    xlib.XDefaultScreen.argtypes = [ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = xlib.XOpenDisplay(display.encode())
    if not connection:
        fail("cannot open display " + display)
    xlib.XIconifyWindow(connection, int(window, 16), xlib.XDefaultScreen(connection))
    xlib.XFlush(connection)
    xlib.XCloseDisplay(connection)


def main():
    binary = sys.argv[1]
    for tool in ("Xvfb", "openbox", "xprop", "xwininfo"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed (scripts/install-deps.sh installs it)" % tool)
            sys.exit(SKIP)
    runtime = tempfile.mkdtemp(prefix="xelb-window-")
    os.chmod(runtime, 0o700)
    env = {k: v for k, v in os.environ.items()
           if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DISPLAY")}
    env["XDG_RUNTIME_DIR"] = runtime
    env["XELBDEVMGRX_RUNTIME_DIR"] = runtime  # the lock and the control socket
    # What the system's libraries keep to the end (a sanitizer build).
    env["LSAN_OPTIONS"] = "suppressions=" + os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
    children = []
    try:
        server, display = start_x_server()
        children.append(server)
        env["DISPLAY"] = display
        manager_log = open(os.path.join(runtime, "openbox.txt"), "wb")
        manager = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                   stdout=manager_log, stderr=manager_log)
        children.append(manager)

        def manages_screen():
            if manager.poll() is not None:
                manager_log.close()
                with open(os.path.join(runtime, "openbox.txt"), errors="replace") as f:
                    fail("openbox ended with status %d on %s:\n%s"
                         % (manager.returncode, display, f.read()[-4000:]))
            return "_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True,
                text=True, timeout=30).stdout
        # openbox has taken the screen once it sets its check window.
        wait_until(manages_screen, "openbox manages the screen on " + display)

        errors = open(os.path.join(runtime, "stderr.txt"), "wb")
        program = subprocess.Popen([binary, "--port", str(PORT)], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=errors)
        children.append(program)
        wait_until(accepts, "the program accepts hosts")
        window = wait_until(lambda: program_window(env), "the program's window is mapped")
        wait_until(lambda: wm_state(env, window), "the window has a WM_STATE")
        # The window hides itself at its first tick where a tray could bring
        # it back; here there is none: it stays, tick after tick.
        for _ in range(WATCH_TICKS):
            state = wm_state(env, window)
            if state not in ("Normal", "Iconic"):
                fail("window state %s: the window cannot be reached" % state)
            if program.poll() is not None:
                fail("the program ended with status %d" % program.returncode)
            time.sleep(0.1)

        # Minimised by the user; a second start brings it forward.
        iconify(display, window)
        wait_until(lambda: wm_state(env, window) == "Iconic", "the window is minimised")
        second = subprocess.run([binary, "--port", str(PORT)], env=env, capture_output=True,
                                text=True, timeout=60)
        if second.returncode != 0:
            fail("second start: status %d\n%s" % (second.returncode, second.stderr))
        line = ("xelbdevmgrx: another instance is already running for this user on port %d.\n"
                % PORT)
        if line not in second.stderr:
            fail("second start said:\n" + second.stderr)
        wait_until(lambda: wm_state(env, window) == "Normal",
                   "the window comes forward after a second start")

        program.terminate()
        status = program.wait(timeout=WAIT)
        if status != 0:
            errors.close()
            with open(os.path.join(runtime, "stderr.txt"), errors="replace") as f:
                fail("SIGTERM: status %d\n%s" % (status, f.read()[-4000:]))
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=WAIT)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        shutil.rmtree(runtime, ignore_errors=True)
    print("PASS")


if __name__ == "__main__":
    main()
