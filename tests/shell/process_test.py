#!/usr/bin/python3
"""The real program as a process: headless start, single instance, kill -9,
prompt dumps on a pipe, and SIGTERM / SIGINT shutdown with exit status 0.

Usage: process_test.py <path of xelbdevmgrx> <case>
Every case runs the program with no display at all, so it must choose the
offscreen platform itself, on a port of its own (one instance runs per user
and port) and with a private runtime folder.
"""
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

WAIT = 10.0  # generous bound, seconds


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from freeport import free_port  # noqa: E402


# Never the default port: a program of this machine may serve it.
PORT = free_port()


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def accepts():
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=1.0):
            return True
    except OSError:
        return False


def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    fail("timed out waiting until " + what)


class Program:
    def __init__(self, binary, runtime_dir, logs):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env["XDG_RUNTIME_DIR"] = runtime_dir
        self.stderr_path = os.path.join(logs, "stderr-%d.txt" % time.monotonic_ns())
        self.stderr_file = open(self.stderr_path, "wb")
        self.process = subprocess.Popen([binary, "--port", str(PORT)], env=env,
                                        stdout=subprocess.PIPE,
                                        stderr=self.stderr_file)

    def wait(self, timeout=WAIT):
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            fail("program did not end within %.0f s" % timeout)
        self.stderr_file.close()
        return status

    def trace(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("latin-1")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stderr_file.close()


def start_serving(binary, runtime_dir, logs):
    program = Program(binary, runtime_dir, logs)
    wait_until(lambda: program.process.poll() is not None or accepts(), "the port accepts")
    if program.process.poll() is not None:
        fail("program ended at start, status %d:\n%s" % (program.process.returncode,
                                                         program.trace()))
    return program


def read_lines(stream, wanted, timeout=WAIT):
    """Lines of stream until one starts with wanted, the stream ends or the
    time is up; the lines read."""
    lines = []
    pending = b""
    deadline = time.monotonic() + timeout
    fd = stream.fileno()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            lines.append(line.decode("latin-1"))
            if lines[-1].startswith(wanted):
                return lines
    return lines or [""]


def init_request(sequence):
    packet = bytearray([0x40, 25, sequence, 0, 0x1A]) + b"CORVANE-HOST-SYNC-V1"
    packet[3] = (sum(packet[0:3]) + sum(packet[4:])) & 0xFF
    return bytes(packet)


def case_single_instance(binary, runtime_dir, logs):
    first = start_serving(binary, runtime_dir, logs)
    try:
        second = Program(binary, runtime_dir, logs)
        status = second.wait(timeout=WAIT)
        if status != 0:
            fail("second instance exit status %d" % status)
        if "starting up" in second.trace():
            fail("second instance started a manager:\n" + second.trace())
        if first.process.poll() is not None or not accepts():
            fail("first instance disturbed by the second")

        # kill -9: the system releases the lock; a new start works.
        first.kill()
        third = start_serving(binary, runtime_dir, logs)
        third.process.send_signal(signal.SIGTERM)
        if third.wait() != 0:
            fail("third instance exit status %d" % third.process.returncode)
    finally:
        first.kill()


def case_signal(binary, runtime_dir, logs, signal_number):
    program = start_serving(binary, runtime_dir, logs)
    try:
        # A host that stays connected through the shutdown; its INIT is dumped
        # on standard output at once, while the program still runs (its writer
        # thread writes each line as soon as it is queued, even to a pipe).
        host = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
        host.sendall(init_request(1))
        dumps = read_lines(program.process.stdout, "Input from Host - INIT:")
        if not dumps[-1].startswith("Input from Host - INIT:"):
            fail("no INIT dump while the program runs; standard output: %r" % dumps)
        time.sleep(0.5)  # well past the first tick: the dialog has hidden itself
        if program.process.poll() is not None:
            fail("the program ended by itself after hiding its dialog")
        host.sendall(init_request(2))  # still served
        dumps = read_lines(program.process.stdout, "Input from Host - INIT:")
        if not dumps[-1].startswith("Input from Host - INIT:"):
            fail("the program stopped serving after the hide: %r" % dumps)
        program.process.send_signal(signal_number)
        status = program.wait()
        if status != 0:
            fail("exit status %d after %s" % (status, signal.Signals(signal_number).name))
        trace = program.trace()
        for text in ("XelbDevMgr is shutting down.",):
            if text not in trace:
                fail("missing %r in the trace:\n%s" % (text, trace))
        host.settimeout(WAIT)
        try:
            while host.recv(4096):
                pass
        except OSError:
            pass
        host.close()
        if accepts():
            fail("port still served after the program ended")
    finally:
        program.kill()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    binary, case = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as runtime_dir, tempfile.TemporaryDirectory() as logs:
        if case == "single_instance":
            case_single_instance(binary, runtime_dir, logs)
        elif case == "sigterm":
            case_signal(binary, runtime_dir, logs, signal.SIGTERM)
        elif case == "sigint":
            case_signal(binary, runtime_dir, logs, signal.SIGINT)
        else:
            print("unknown case " + case)
            return 2
    print("PASS " + case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
