"""The real program's command line and the surroundings it is started in:
--help and --version start nothing, a bad command line exits 2 with one line
and its hint, --allow / --listen / --port / --quiet / --headless change what
a host meets, and the process survives closed descriptors and broken pipes,
ends in full on SIGHUP and exits 1 after a failed start-up. The fixture checks
every started program's exit status and its standard error for sanitizer
reports."""

import os
import re
import signal
import socket
import subprocess
import time

import pytest

import hostlink as hl
from conftest import (PORT, TSAN_SUPPRESSIONS, free_port, port_listening, program_binary,
                      sanitizer_reports)

HINT = "; try 'xelbdevmgrx --help'.\n"
ANOTHER_INSTANCE = ("xelbdevmgrx: another instance is already running for this user on port %d.\n"
                    % PORT)
# A display that does not exist: a program that tried to open it would abort.
MISSING_DISPLAY = ":97"
EXIT_BOUND_S = 8.0  # the receive thread's 2 s close wait plus a pass, generously


def run_once(runtime_dir, *args, env=None):
    """Runs the program to its end with no usable display; (status, stdout, stderr)."""
    full_env = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "NOTIFY_SOCKET",
                             "INVOCATION_ID")}
    full_env["DISPLAY"] = MISSING_DISPLAY
    full_env["XDG_RUNTIME_DIR"] = str(runtime_dir)
    full_env.update(env or {})
    run = subprocess.run([program_binary(), *args], capture_output=True, text=True,
                         env=full_env, stdin=subprocess.DEVNULL, timeout=60)
    return run.returncode, run.stdout, run.stderr


def private_dir(tmp_path, name):
    folder = tmp_path / name
    folder.mkdir()
    os.chmod(folder, 0o700)
    return folder


def runtime_dir_of(prog):
    return prog.out_path.parent


def serve_init(host, seq):
    host.send(hl.init_request(seq))
    assert host.read_packet() == hl.init_reply(0, seq)


def closed_by_peer(sock, timeout=5.0):
    """True when the other end closes (or resets) the connection in time."""
    sock.settimeout(timeout)
    try:
        return sock.recv(4096) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


# --- --help and --version -----------------------------------------------------------

def test_help_and_version_start_nothing(start_program, tmp_path):
    # Another instance holds the single-instance lock of this runtime folder:
    # a program that tried to take it would say so on standard error.
    running = start_program()
    empty = private_dir(tmp_path, "empty")
    for runtime_dir in (runtime_dir_of(running), empty):
        status, out, err = run_once(runtime_dir, "--help")
        assert (status, err) == (0, ""), err
        assert out.startswith("Usage: xelbdevmgrx [OPTION]...\n"), out
        for option in ("--listen ADDR", "--port N", "--allow LIST", "--device NAME", "--quiet",
                       "--headless",
                       "--help", "--version", "XELB_LIB", "XELBSIM_DEVICES", "XELBSIM_FAIL",
                       "XELBSIM_DAQ_RATE", "XELBSIM_DAQ_SIZE", "XELBSIM_DAQ_BADSUM",
                       "XELBSIM_HID_RATE", "XELBSIM_REPORT_DELAYS", "Exit status:"):
            assert option in out, option

        # The devices command's help is the same.
        status, devices_out, err = run_once(runtime_dir, "devices", "--help")
        assert (status, err, devices_out) == (0, "", out), err

        status, out, err = run_once(runtime_dir, "--version")
        assert (status, err) == (0, ""), err
        assert re.fullmatch(r"xelbdevmgrx 1\.35\ndevice library interface \d+\.\d\d "
                            r"\(libxelb\.so\)\n", out), out
    # No lock file, no manager, and the running instance is undisturbed.
    assert os.listdir(empty) == []
    assert running.stderr().count("is starting up") == 1
    serve_init(hl.Host(), 1)


# --- a bad command line ---------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    (["--bogus"], "unrecognized option '--bogus'"),
    (["--port"], "option '--port' requires an argument"),
    (["--port", "0"], "invalid port '0': give a number from 1 to 65535"),
    (["--port", "65536"], "invalid port '65536': give a number from 1 to 65535"),
    (["--port=abc"], "invalid port 'abc': give a number from 1 to 65535"),
    (["--listen", "300.1.2.3"],
     "invalid listen address '300.1.2.3': give an IPv4 or IPv6 address such as 127.0.0.1 "
     "or ::1"),
    (["--allow", "127.0.0.1,10.0.0.0/33"],
     "invalid address or block '10.0.0.0/33' in --allow: "
     "give IPv4 or IPv6 addresses or blocks such as 192.168.7.0/24 or fd00::/8"),
    (["--device="], "invalid device name '': give the name of an attached Corvane"),
    (["serve"], "unexpected argument 'serve'"),
])
def test_a_bad_command_line_exits_2_with_one_line(tmp_path, args, message):
    runtime_dir = private_dir(tmp_path, "runtime")
    status, out, err = run_once(runtime_dir, *args)
    assert status == 2, err
    assert out == ""
    assert err == "xelbdevmgrx: " + message + HINT
    assert err.count("\n") == 1, err
    # Ended before the single-instance lock (and so before any socket).
    assert os.listdir(runtime_dir) == []


# --- where it listens and whom it serves ----------------------------------------------

@pytest.mark.parametrize("allow", ["127.0.0.1", "10.0.0.0/8,127.0.0.0/31"])
def test_allow_refuses_other_peers_at_once(start_program, allow):
    prog = start_program(args=["--allow", allow])
    refused = hl.connect(source="127.0.0.2")
    refused.sendall(hl.init_request(7))
    assert closed_by_peer(refused), "a peer from 127.0.0.2 was not closed"
    port = refused.getsockname()[1]
    refused.close()
    prog.wait_stderr("\n Refused host 127.0.0.2:%d: not an allowed address.\n" % port)
    # Never served: nothing of what it sent was read.
    assert "accept() succeeded" not in prog.stderr()
    assert "Input from Host" not in prog.stdout()

    allowed = hl.Host()
    serve_init(allowed, 8)
    allowed.close()
    prog.wait_stderr("Remote host closed socket.")
    err = prog.stderr()
    assert err.count("accept() succeeded") == 1, err
    assert "Refused host 127.0.0.1" not in err
    # Only the allowed host's INIT reached the protocol. Standard output has
    # a writer of its own: its line may follow the trace's.
    prog.wait_stdout("Input from Host - INIT:")
    assert prog.stdout().count("Input from Host - INIT:") == 1, prog.stdout()


@pytest.mark.parametrize("listen", [None, "127.0.0.1"])
def test_listen_limits_the_addresses_that_reach_the_program(start_program, listen):
    prog = start_program(args=["--listen", listen] if listen else [])
    prog.wait_stderr("\n Listening for hosts on %s:%d.\n" % (listen or "0.0.0.0", PORT))
    # 127.0.0.2 is a local address of its own (loopback routes all of 127/8).
    if listen:
        with pytest.raises(ConnectionRefusedError):
            hl.connect(address="127.0.0.2", source="127.0.0.2").close()
    else:
        other = hl.connect(address="127.0.0.2", source="127.0.0.2")
        serve_init(hl.Host(sock=other), 1)
        other.close()
        prog.wait_stderr("Remote host closed socket.")
    serve_init(hl.Host(), 2)


def test_port_moves_the_server(start_program):
    port = free_port()
    prog = start_program(args=["--port=%d" % port], port=port)
    prog.wait_stderr("\n Listening for hosts on 0.0.0.0:%d.\n" % port)
    assert not port_listening(PORT)
    serve_init(hl.Host(port=port), 3)


@pytest.mark.parametrize("quiet", [False, True])
def test_quiet_keeps_standard_output_empty(start_program, quiet):
    prog = start_program(args=["--quiet"] if quiet else [], XELBSIM_DEVICES="")
    host = hl.Host()
    serve_init(host, 1)
    # A refused command and a bad checksum: both dumped when not quiet.
    host.send(hl.packet(hl.CLASS_DAQ, 2, b"\x05"))
    assert host.read_packet() is not None
    bad = bytearray(hl.packet(hl.CLASS_DAQ, 3, b"\x05"))
    bad[3] ^= 0xFF
    host.send(bytes(bad))
    serve_init(host, 4)  # answered after the bad packet was handled
    host.close()
    prog.wait_stderr("Remote host closed socket.")
    if quiet:
        time.sleep(0.3)
        assert prog.stdout() == ""
    else:
        prog.wait_stdout("Input from Host - INIT:")  # after the BAD CHECKSUM dump
        out = prog.stdout()
        for label in ("INIT", "BAD CHECKSUM"):
            assert "Input from Host - %s:" % label in out, out
    # The trace lines stay either way.
    prog.wait_stderr("accept() succeeded")


def test_headless_needs_no_display(start_program):
    # With a display named (one that does not exist) Qt would try to open it
    # and abort; --headless runs offscreen whatever the environment says.
    prog = start_program(args=["--headless"], DISPLAY=MISSING_DISPLAY, QT_QPA_PLATFORM="")
    serve_init(hl.Host(), 1)
    assert prog.proc.poll() is None


# --- the process and its surroundings -------------------------------------------------

def sanitizer_logs_in(folder):
    """Environment that sends the sanitizers' reports to files in folder, for
    a program whose standard error is not there to read."""
    prefix = "log_path=" + str(folder / "sanitizer")
    tsan = os.environ.get("TSAN_OPTIONS", "suppressions=" + TSAN_SUPPRESSIONS)
    return {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":" + prefix,
            "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "") + ":" + prefix,
            "TSAN_OPTIONS": tsan + ":" + prefix}


def assert_clean_end(prog, folder):
    """SIGTERM ends the program with status 0 and no sanitizer report."""
    status = prog.stop()
    logs = "".join(path.read_text(errors="replace") for path in folder.glob("sanitizer*"))
    assert not sanitizer_reports(logs), logs
    assert status == 0, "exit status %d\n%s" % (status, logs)


def broken_pipe_on(fd):
    """preexec: fd becomes a pipe whose reading end is already closed."""
    def prepare():
        read_end, write_end = os.pipe()
        os.dup2(write_end, fd)
        os.close(read_end)
        os.close(write_end)
    return prepare


@pytest.mark.parametrize("fd", [1, 2], ids=["stdout", "stderr"])
def test_a_closed_pipe_loses_the_output_only(start_program, tmp_path, fd):
    prog = start_program(preexec=broken_pipe_on(fd), **sanitizer_logs_in(tmp_path))
    host = hl.Host()
    # Each INIT is dumped on standard output and traced on standard error:
    # writes that fail with EPIPE.
    for seq in (1, 2, 3):
        serve_init(host, seq)
    host.close()
    time.sleep(0.3)
    assert prog.proc.poll() is None, "the program ended, status %s" % prog.proc.returncode
    serve_init(hl.Host(), 4)
    assert_clean_end(prog, tmp_path)


def close_fds(*fds):
    def prepare():
        for fd in fds:
            os.close(fd)
    return prepare


@pytest.mark.parametrize("closed", [(0,), (1,), (2,), (0, 1, 2)],
                         ids=["stdin", "stdout", "stderr", "all three"])
def test_closed_standard_descriptors_are_reopened(start_program, tmp_path, closed):
    prog = start_program(preexec=close_fds(*closed), **sanitizer_logs_in(tmp_path))
    for fd in closed:
        assert os.readlink("/proc/%d/fd/%d" % (prog.proc.pid, fd)) == "/dev/null"
    host = hl.Host()
    # The INIT dump and the trace lines go to /dev/null, not into a
    # descriptor the program opened for itself (such as its signal pipe).
    for seq in (1, 2):
        serve_init(host, seq)
    time.sleep(0.3)
    assert prog.proc.poll() is None, "the program ended, status %s" % prog.proc.returncode
    serve_init(host, 3)
    host.close()
    assert_clean_end(prog, tmp_path)


def test_sighup_shuts_down_in_full_and_exits_0(start_program):
    prog = start_program()
    host = hl.Host()
    serve_init(host, 1)
    prog.proc.send_signal(signal.SIGHUP)
    try:
        status = prog.proc.wait(EXIT_BOUND_S)
    except subprocess.TimeoutExpired:
        raise AssertionError("no exit within %.0f s of SIGHUP:\n%s" % (EXIT_BOUND_S,
                                                                       prog.stderr()))
    host.close()
    assert status == 0, prog.stderr()
    err = prog.stderr()
    shutting = err.find("XelbDevMgr is shutting down.")
    closing = err.find("CLOSING SOCKET:")
    assert 0 <= shutting < closing, err


def test_a_second_start_says_so_and_exits_0(start_program):
    first = start_program()
    # It ends by itself (run_once waits for that), after one line.
    status, out, err = run_once(runtime_dir_of(first), "--port", str(PORT),
                                env={"QT_QPA_PLATFORM": "offscreen"})
    assert (status, out) == (0, ""), err
    assert err == ANOTHER_INSTANCE
    assert first.proc.poll() is None
    serve_init(hl.Host(), 1)


def test_no_runtime_dir_warning_without_xdg_runtime_dir(start_program):
    prog = start_program(XDG_RUNTIME_DIR="")
    serve_init(hl.Host(), 1)
    assert "XDG_RUNTIME_DIR" not in prog.stderr(), prog.stderr()
