"""--capture at start-up: a file that cannot be opened fails the start, a
name another user planted is refused, and a capture whose reader stalls
never holds the stop (the capture's contents are checked with tshark in
tests/wireshark)."""

import os
import stat
import subprocess

import pytest

import hostlink as hl
from conftest import sanitizer_reports, wait_for
from test_command_line import serve_init
from test_safe_output import FullPipe, start_into, stop_within_bound


def test_a_capture_file_that_cannot_be_opened_fails_the_start(start_program, tmp_path):
    path = tmp_path / "no-such-folder" / "bridge.pcap"
    prog = start_program(wait_listen=False, args=["--capture", str(path)], exit_status=1)
    try:
        prog.proc.wait(60)
    except subprocess.TimeoutExpired:
        raise AssertionError("program did not end:\n" + prog.stderr())
    line = "Cannot open the capture file %s: No such file or directory; its folder must exist" % path
    assert line in prog.stderr(), prog.stderr()
    assert prog.stderr().count(str(path)) == 1, "the path is named once:\n" + prog.stderr()
    assert "Listening for hosts" not in prog.stderr()


def test_the_capture_file_is_created_and_emptied_at_start(start_program, tmp_path):
    path = tmp_path / "bridge.pcap"
    path.write_bytes(b"old contents " * 1000)
    prog = start_program(args=["--capture", str(path)])
    prog.wait_stderr("Capturing both sides to %s." % path)
    assert prog.stop() == 0
    data = path.read_bytes()
    assert data[:4] == bytes.fromhex("d4c3b2a1")  # a pcap file, little-endian, microseconds
    assert b"old contents" not in data
    assert len(data) == 24  # the header alone: no host came


def test_a_new_capture_file_is_readable_by_its_user_alone(start_program, tmp_path):
    path = tmp_path / "fresh.pcap"
    prog = start_program(args=["--capture", str(path)], preexec=lambda: os.umask(0o022))
    prog.wait_stderr("Capturing both sides to %s." % path)
    assert stat.S_IMODE(os.lstat(path).st_mode) == 0o600
    assert prog.stop() == 0


def plant_link(path, victim):
    os.symlink(victim, path)


def plant_others_file(path, victim):
    path.write_bytes(b"another user's own log\n")
    os.chmod(path, 0o666)
    os.chown(path, 65534, 65534)


@pytest.mark.parametrize("plant, reason", [
    (plant_link, "it is a symbolic link, which the capture never writes through"),
    (plant_others_file, "it belongs to another user (uid 65534)"),
])
def test_a_name_planted_by_another_user_is_refused_and_left_as_it_was(start_program, tmp_path,
                                                                      plant, reason):
    if os.geteuid() != 0:
        pytest.skip("planting another user's file needs root (chown)")
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)  # a sticky folder every user writes in
    victim = tmp_path / "victim.log"
    victim.write_bytes(b"the victim's file\n")
    os.chown(victim, 65534, 65534)
    path = shared / "bridge.pcap"
    plant(path, victim)
    before = {p: p.read_bytes() for p in (victim, path) if p.exists()}
    prog = start_program(wait_listen=False, args=["--capture", str(path)], exit_status=1)
    try:
        prog.proc.wait(60)
    except subprocess.TimeoutExpired:
        raise AssertionError("program did not end:\n" + prog.stderr())
    err = prog.stderr()
    assert "Cannot open the capture file %s: %s" % (path, reason) in err, err
    assert err.count(str(path)) == 1, err
    assert "Listening for hosts" not in err
    assert {p: p.read_bytes() for p in before} == before


def test_sigterm_ends_the_program_while_the_capture_on_standard_output_is_unread(
        start_program):
    # `--capture -` into a pipe nobody reads: the capture's writer blocks on
    # it, and the stop still ends the program, with its shutdown line.
    out_pipe = FullPipe()
    try:
        prog = start_into(start_program, out_pipe, args=["--capture", "-"],
                          stdout=out_pipe.write_end)
        host = hl.Host()
        serve_init(host, 1)
        host.send(bytes(200000))  # far more frames than the full pipe takes
        serve_init(host, 2)
        code, _ = stop_within_bound(prog)
        assert code == 0, prog.stderr()
        err = prog.stderr()
        assert "XelbDevMgr is shutting down." in err, err
        assert "The capture to standard output stopped:" in err, err
        assert not sanitizer_reports(err), err
        host.close()
    finally:
        out_pipe.close()


SIGTERM_BIT = 1 << (15 - 1)


def threads_writing(pid):
    """(thread id, blocked signal mask) of each thread of pid that is in a
    write(2) system call on standard output or standard error."""
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                call = f.read().split()
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                blocked = next(int(line.split()[1], 16) for line in f
                               if line.startswith("SigBlk:"))
        except (OSError, StopIteration):
            continue
        if len(call) > 1 and call[0] == "1" and int(call[1], 16) in (1, 2):  # write(2), x86-64
            found.append((int(tid), blocked))
    return found


def test_a_thread_held_in_a_write_by_an_unread_pipe_never_takes_sigterm(start_program):
    # The kernel gives a process's SIGTERM to any thread that does not block
    # it. A thread held in a write for good must block it: a sanitizer runs
    # the handler of a signal that lands there only when the write returns,
    # and the stop would never be asked for.
    if os.uname().machine != "x86_64":
        pytest.skip("reads the write(2) number of x86-64")
    out_pipe = FullPipe()
    try:
        prog = start_into(start_program, out_pipe, stdout=out_pipe.write_end)
        host = hl.Host()
        host.send(bytes(20000))  # protocol dumps onto the unread standard output
        serve_init(host, 1)
        wait_for(lambda: threads_writing(prog.proc.pid), "a thread held in a write")
        for tid, blocked in threads_writing(prog.proc.pid):
            assert tid != prog.proc.pid, "the main thread is held in a write"
            assert blocked & SIGTERM_BIT, "thread %d, held in a write, takes SIGTERM" % tid
        host.close()
        code, _ = stop_within_bound(prog)
        assert code == 0
    finally:
        out_pipe.close()
