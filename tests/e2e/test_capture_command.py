"""`xelbdevmgrx capture FILE` when no bridge answers: the file a user named
is left as it was (no bridge, a stale socket, a wrong port), standard output
gets nothing, the ports where bridges run are named as the status command
names them, and `capture -` will not write to a terminal."""

import os
import pty
import socket
import subprocess

import pytest

from conftest import PORT, program_binary
from test_status_command import socket_path, wait_socket

OLD = b"a capture the user kept\n" * 800  # 19 200 bytes


def run_capture(folder, target, port=PORT, stdout=subprocess.PIPE):
    env = dict(os.environ, XELBDEVMGRX_RUNTIME_DIR=str(folder))
    return subprocess.run([program_binary(), "capture", "--port", str(port), target],
                          stdout=stdout, stderr=subprocess.PIPE, env=env, timeout=60)


def no_bridge(tmp_path, start_program):
    return tmp_path / "empty", PORT


def stale_socket(tmp_path, start_program):
    folder = tmp_path / "stale"
    folder.mkdir(mode=0o700)
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(socket_path(folder))
    stale.close()
    return folder, PORT


def wrong_port(tmp_path, start_program):
    folder = tmp_path / "runtime"
    start_program(XELBDEVMGRX_RUNTIME_DIR=folder)
    wait_socket(folder)
    return folder, PORT + 1 if PORT < 32000 else PORT - 1


@pytest.mark.parametrize("situation", [no_bridge, stale_socket, wrong_port])
def test_a_capture_nobody_answers_leaves_the_file_and_standard_output_alone(
        start_program, tmp_path, situation):
    folder, port = situation(tmp_path, start_program)
    kept = tmp_path / "kept.pcap"
    kept.write_bytes(OLD)
    run = run_capture(folder, str(kept), port)
    err = run.stderr.decode()
    assert run.returncode == 3, err
    assert "no bridge runs on port %d for this user" % port in err
    assert kept.read_bytes() == OLD
    run = run_capture(folder, "-", port)
    assert run.returncode == 3, run.stderr.decode()
    assert run.stdout == b"", "standard output got %d bytes" % len(run.stdout)
    if situation is wrong_port:
        assert "bridges run on port %d (give --port)" % PORT in err, err


def test_capture_to_a_terminal_is_refused_in_one_line(tmp_path):
    leader, terminal = pty.openpty()
    try:
        run = run_capture(tmp_path / "empty", "-", stdout=terminal)
        os.set_blocking(leader, False)
        try:
            shown = os.read(leader, 4096)
        except BlockingIOError:
            shown = b""
    finally:
        os.close(terminal)
        os.close(leader)
    err = run.stderr.decode()
    assert run.returncode == 2, err
    assert err.count("\n") == 1 and "terminal" in err, err
    assert shown == b"", shown
