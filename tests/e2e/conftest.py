"""Starts the real program headless on the simulated device for each test."""

import os
import signal
import subprocess
import time

import pytest

PORT = 38144


def port_listening(port=PORT):
    """True when a socket listens on the port (read from /proc, no connection made)."""
    want = ":%04X" % port
    try:
        with open("/proc/net/tcp") as table:
            next(table)
            for line in table:
                fields = line.split()
                if fields[1].endswith(want) and fields[3] == "0A":
                    return True
    except OSError:
        pass
    return False


class Program:
    def __init__(self, workdir, env):
        binary = os.environ.get("XELB_PROGRAM")
        if not binary:
            pytest.skip("XELB_PROGRAM is not set (run through ctest)")
        self.out_path = workdir / "stdout.txt"
        self.err_path = workdir / "stderr.txt"
        full_env = dict(os.environ)
        full_env.pop("DISPLAY", None)
        full_env.pop("WAYLAND_DISPLAY", None)
        full_env["XDG_RUNTIME_DIR"] = str(workdir)  # own single-instance guard
        full_env.update(env)
        self.proc = subprocess.Popen(
            [binary],
            stdout=open(self.out_path, "wb"),
            stderr=open(self.err_path, "wb"),
            stdin=subprocess.DEVNULL,
            env=full_env,
        )
        deadline = time.monotonic() + 20
        while not port_listening():
            if self.proc.poll() is not None:
                raise AssertionError("program ended at start:\n" + self.stderr())
            if time.monotonic() > deadline:
                raise AssertionError("program does not listen:\n" + self.stderr())
            time.sleep(0.05)

    def stdout(self):
        return self.out_path.read_text(errors="replace")

    def stderr(self):
        return self.err_path.read_text(errors="replace")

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
    started = []

    def start(**env):
        prog = Program(tmp_path, {k: str(v) for k, v in env.items()})
        started.append(prog)
        return prog

    yield start
    for prog in started:
        code = prog.stop()
        assert code == 0, "exit status %d; stderr:\n%s" % (code, prog.stderr())
