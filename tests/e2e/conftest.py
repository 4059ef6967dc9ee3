"""Starts the real program headless on the simulated device for each test.

Every test's program is checked at the end for sanitizer reports in its
standard error (the suite runs the sanitizer builds of the program)."""

import os
import re
import signal
import subprocess
import sys
import time

import pytest

import hostlink

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from freeport import free_port  # noqa: E402  (re-exported to the tests)

# The program's own default port. Tests stay off it, so a copy of the program
# that serves it on this machine (the installed one, another user's) never
# meets them; only a test of the default itself uses it.
DEFAULT_PORT = 38144


# The suite's port: every program listens there unless a test says otherwise,
# and every host connects there.
PORT = free_port()
hostlink.DEFAULT_PORT = PORT
HERE = os.path.dirname(os.path.abspath(__file__))
# Qt's libraries are not built with ThreadSanitizer; the shell's list says what is left out.
TSAN_SUPPRESSIONS = os.path.join(HERE, "..", "shell", "tsan.supp")
# The programs on this machine share the host port and its device lock:
# a start waits this long, in all, for the port to be free and for a start-up
# that gets both.
PORT_FREE_WAIT_S = 300

SANITIZER_REPORT = re.compile(
    r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|"
    r"ThreadSanitizer:|runtime error:")


def listening_inodes(port=PORT):
    """Socket inodes listening on the port, IPv4 or IPv6 (read from /proc, no
    connection made)."""
    want = ":%04X" % port
    inodes = set()
    for table_path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table_path) as table:
                next(table)
                for line in table:
                    fields = line.split()
                    if fields[1].endswith(want) and fields[3] == "0A":
                        inodes.add(fields[9])
        except OSError:
            pass
    return inodes


def port_listening(port=PORT):
    """True when a socket listens on the port."""
    return bool(listening_inodes(port))


def socket_inodes(pid):
    """Inodes of the sockets the process holds open."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return inodes
    for name in names:
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def sanitizer_reports(text):
    """The lines of text that belong to a sanitizer report."""
    return [line for line in text.splitlines() if SANITIZER_REPORT.search(line)]


def start_refused_by_planted_lock(workdir):
    """Starts the program on the suite's port where its device lock was
    planted; checks that it failed to start and never listened, and returns
    its standard error."""
    workdir.mkdir()
    prog = Program(workdir, {}, wait_listen=False)
    try:
        prog.wait_stderr("ERROR initializing XelbDevMgr.", timeout=20)
        assert not prog.listening()
    finally:
        prog.stop()
    err = prog.stderr()
    assert "accept() succeeded" not in err
    assert not sanitizer_reports(err), err
    return err


def wait_for(predicate, what, timeout=20.0):
    """Polls predicate until it holds; fails naming what after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def wait_port_free(timeout=PORT_FREE_WAIT_S, port=PORT):
    deadline = time.monotonic() + timeout
    while port_listening(port):
        if time.monotonic() > deadline:
            raise AssertionError("port %d stays taken by another program" % port)
        time.sleep(0.2)


def program_binary():
    binary = os.environ.get("XELB_PROGRAM")
    if not binary:
        pytest.skip("XELB_PROGRAM is not set (run through ctest)")
    return binary


def host_tool():
    tool = os.environ.get("XELB_HOST_TOOL")
    if not tool:
        pytest.skip("XELB_HOST_TOOL is not set (run through ctest)")
    return tool


def names_port(args):
    return any(arg == "--port" or arg.startswith("--port=") for arg in args)


class Program:
    """The program with its own runtime folder (and so its own single-instance
    guard), its output in files. args are its command-line options; port is
    where it listens: "--port PORT" is added unless args name a port or port
    is the program's default; stdout may be subprocess.PIPE, stdout and stderr
    a descriptor (its standard error file then stays empty); preexec runs in
    the child before the program starts."""

    def __init__(self, workdir, env, wait_listen=True, args=(), port=PORT, stdout=None,
                 preexec=None, stderr=None):
        binary = program_binary()
        self.port = port
        args = list(args)
        if not names_port(args) and port != DEFAULT_PORT:
            args = ["--port", str(port)] + args
        self.out_path = workdir / "stdout.txt"
        self.err_path = workdir / "stderr.txt"
        full_env = dict(os.environ)
        full_env.pop("DISPLAY", None)
        full_env.pop("WAYLAND_DISPLAY", None)
        full_env.pop("NOTIFY_SOCKET", None)  # a service manager of the test's own, if any
        full_env.pop("INVOCATION_ID", None)  # the suite itself may run under systemd
        full_env["XDG_RUNTIME_DIR"] = str(workdir)
        os.chmod(workdir, 0o700)
        full_env.setdefault("TSAN_OPTIONS", "suppressions=" + TSAN_SUPPRESSIONS)
        full_env.update(env)
        self.out_path.unlink(missing_ok=True)
        self.err_path.unlink(missing_ok=True)
        # Another program on this machine may hold the port, or the port's
        # device lock, between our check and our bind: the manager then fails
        # its start-up, and the start is tried again.
        deadline = time.monotonic() + PORT_FREE_WAIT_S
        while True:
            wait_port_free(max(1.0, deadline - time.monotonic()), port)
            self.proc = subprocess.Popen(
                [binary, *args],
                stdout=open(self.out_path, "wb") if stdout is None else stdout,
                stderr=open(self.err_path, "wb") if stderr is None else stderr,
                stdin=subprocess.DEVNULL,
                env=full_env,
                preexec_fn=preexec,
            )
            try:
                if not wait_listen or self._wait_listening():
                    return
            except BaseException:
                self._kill()  # never leave a program behind that no test will stop
                raise
            self._kill()
            if time.monotonic() > deadline:
                raise AssertionError("program could not take the port:\n" + self.stderr())
            time.sleep(1.0)

    def _kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def _wait_listening(self):
        """True once this program listens; false when its start-up failed."""
        deadline = time.monotonic() + 20
        while not self.listening():
            # A start-up that failed (the port or its device lock taken by
            # another program) ends the program with status 1.
            if "ERROR initializing XelbDevMgr." in self.stderr():
                return False
            if self.proc.poll() is not None:
                raise AssertionError("program ended at start:\n" + self.stderr())
            if time.monotonic() > deadline:
                raise AssertionError("program does not listen:\n" + self.stderr())
            time.sleep(0.05)
        return True

    def listening(self):
        """True when this program (not another one) listens on the port."""
        return bool(listening_inodes(self.port) & socket_inodes(self.proc.pid))

    def stdout(self):
        return self.out_path.read_text(errors="replace")

    def stderr(self):
        try:
            return self.err_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""  # standard error went elsewhere

    def wait_stdout(self, text, timeout=5.0):
        deadline = time.monotonic() + timeout
        while text not in self.stdout():
            if time.monotonic() > deadline:
                raise AssertionError("%r not printed; stdout:\n%s" % (text, self.stdout()))
            time.sleep(0.02)

    def wait_stderr(self, text, timeout=5.0):
        deadline = time.monotonic() + timeout
        while text not in self.stderr():
            if time.monotonic() > deadline:
                raise AssertionError("%r not traced; stderr:\n%s" % (text, self.stderr()))
            time.sleep(0.02)

    def stop(self, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("program did not end on SIGTERM:\n" + self.stderr())
        return self.proc.returncode


@pytest.fixture
def start_program(tmp_path):
    """start(wait_listen, args, port, stdout, preexec, exit_status, stderr, **env): a
    program that the test's end stops with SIGTERM (unless it ended), checking
    its exit status (0 unless told) and its standard error."""
    started = []

    def start(wait_listen=True, args=(), port=PORT, stdout=None, preexec=None, exit_status=0,
              stderr=None, **env):
        workdir = tmp_path / ("run%d" % len(started))
        workdir.mkdir(exist_ok=True)  # a start tried again reuses it
        prog = Program(workdir, {k: str(v) for k, v in env.items()}, wait_listen, args, port,
                       stdout, preexec, stderr)
        started.append((prog, exit_status))
        return prog

    yield start
    for prog, exit_status in started:
        code = prog.stop()
        reports = sanitizer_reports(prog.stderr())
        assert not reports, "sanitizer report:\n" + prog.stderr()[-20000:]
        assert code == exit_status, "exit status %d; stderr:\n%s" % (code, prog.stderr())
