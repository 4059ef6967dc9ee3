"""The control socket under load and at its edges: a request whose client
shuts its end at once is still answered, live captures leave room for
`status`, a bridge too busy for one more connection says so, and a stopped
bridge with a full backlog makes every client call end within its bound."""

import json
import os
import signal
import socket
import subprocess

from conftest import PORT
from test_status_command import run_client, socket_path, wait_socket

# The client's bound for one call, and what the test allows above it for a
# loaded machine (the call must end, with status 1, well before the test's).
CALL_BOUND_S = 5
CALL_ENDS_WITHIN_S = 40


def connect(folder):
    link = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    link.settimeout(20)
    link.connect(socket_path(folder))
    return link


def read_all(link):
    data = b""
    while True:
        chunk = link.recv(65536)
        if not chunk:
            return data
        data += chunk


def read_line(link):
    line = b""
    while not line.endswith(b"\n"):
        byte = link.recv(1)
        if not byte:
            break
        line += byte
    return line


def test_a_request_with_the_end_of_input_right_behind_it_is_answered(start_program, tmp_path):
    folder = tmp_path / "runtime"
    prog = start_program(XELBDEVMGRX_RUNTIME_DIR=folder)
    wait_socket(folder)
    # The request and the end of input in one go, as `printf 'status\n' | socat`
    # sends them: the bridge reads both in the same pass. Tried a few times,
    # since the two may also arrive in two passes.
    for attempt in range(10):
        link = connect(folder)
        link.sendall(b"status\n")
        link.shutdown(socket.SHUT_WR)
        answer = read_all(link)
        link.close()
        assert answer.endswith(b"}\n"), (attempt, answer)
        assert json.loads(answer)["program"]["pid"] == prog.proc.pid, answer


def test_live_captures_leave_room_for_status(start_program, tmp_path):
    folder = tmp_path / "runtime"
    start_program(args=["--capture", str(tmp_path / "run.pcap")], XELBDEVMGRX_RUNTIME_DIR=folder)
    wait_socket(folder)
    # Eight readers that ask for a live capture and never read it.
    captures = []
    answers = []
    try:
        for _ in range(8):
            link = connect(folder)
            link.sendall(b"capture\n")
            captures.append(link)
            answers.append(read_line(link))
        taken = [a for a in answers if a == b"OK\n"]
        refused = [a for a in answers if a != b"OK\n"]
        assert len(taken) >= 1 and refused, answers
        assert all(a.startswith(b"ERROR busy: ") for a in refused), answers
        # Every status asked beside them is answered.
        for _ in range(3):
            run = run_client(folder, "status", "--port", str(PORT), "--json")
            assert run.returncode == 0, run.stderr
        # A capture asked of the real client is refused as busy, said as such.
        run = run_client(folder, "capture", "--port", str(PORT), str(tmp_path / "more.pcap"))
        assert run.returncode == 1, run.stderr
        assert "the bridge is busy: " in run.stderr, run.stderr
        assert "own user" not in run.stderr, run.stderr
    finally:
        for link in captures:
            link.close()


def test_a_connection_beyond_the_slots_is_told_busy(start_program, tmp_path):
    folder = tmp_path / "runtime"
    start_program(args=["--capture", str(tmp_path / "run.pcap")], XELBDEVMGRX_RUNTIME_DIR=folder)
    wait_socket(folder)
    links = []
    try:
        while True:  # captures up to their cap
            link = connect(folder)
            link.sendall(b"capture\n")
            links.append(link)
            if read_line(link) != b"OK\n":
                links.pop().close()
                break
        # The other slots filled by clients that have not asked yet (the
        # bridge gives them its request timeout of 2 s), and one more right
        # behind them.
        while len(links) < 8:
            links.append(connect(folder))
        extra = connect(folder)
        links.append(extra)
        assert read_all(extra) == b"ERROR busy: too many connections at once; try again.\n"
    finally:
        for link in links:
            link.close()


def test_status_of_a_stopped_bridge_with_a_full_backlog_ends(start_program, tmp_path):
    folder = tmp_path / "runtime"
    prog = start_program(XELBDEVMGRX_RUNTIME_DIR=folder)
    wait_socket(folder)
    prog.proc.send_signal(signal.SIGSTOP)
    waiting = []
    try:
        # Connections no one accepts, until the backlog takes no more.
        while True:
            link = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            link.setblocking(False)
            try:
                link.connect(socket_path(folder))
            except BlockingIOError:
                link.close()
                break
            waiting.append(link)
            assert len(waiting) < 1000, "the backlog never filled"
        for args in (["status"], ["status", "--json"], ["capture", str(tmp_path / "x.pcap")]):
            try:
                run = run_client(folder, args[0], "--port", str(PORT), *args[1:],
                                 timeout=CALL_ENDS_WITHIN_S)
            except subprocess.TimeoutExpired:
                raise AssertionError("%s still ran after %d s" % (args, CALL_ENDS_WITHIN_S))
            assert run.returncode == 1, (args, run.stderr)
            assert "did not answer within %d s" % CALL_BOUND_S in run.stderr, run.stderr
            assert run.stderr.count("\n") == 1, run.stderr
    finally:
        prog.proc.send_signal(signal.SIGCONT)
        for link in waiting:
            link.close()
    # Awake again, it answers.
    run = run_client(folder, "status", "--port", str(PORT))
    assert run.returncode == 0, run.stderr
    assert os.path.exists(socket_path(folder))
