"""Faults seen only by the real program: hosts that fall silent, leave in the
middle of a packet or reset the connection, a device that streams while the
program shuts down, a device library that fails at each step of opening, and
a flood of noise ahead of a clean INIT. The fixture checks every run's
standard error for sanitizer reports and its exit status."""

import os
import random
import re
import signal
import socket
import struct
import subprocess
import time

import pytest

import hostlink as hl

SIGTERM_EXIT_BOUND_S = 8.0  # the receive thread's 2 s close wait plus a pass, generously
CONTROLLER = 0x0A0B0C0D


def hexdump(label, data):
    return "Input from Host - %s:%s\n" % (label, "".join(" %02x" % b for b in data))


def wait_exit(prog, bound=SIGTERM_EXIT_BOUND_S):
    """Sends SIGTERM and returns (exit status, seconds to exit)."""
    started = time.monotonic()
    prog.proc.send_signal(signal.SIGTERM)
    try:
        code = prog.proc.wait(bound)
    except Exception:
        prog.proc.kill()
        prog.proc.wait()
        raise AssertionError("no exit within %.0f s of SIGTERM:\n%s" % (bound, prog.stderr()))
    return code, time.monotonic() - started


def trace_positions(text, *messages):
    """Where each message first appears in text; fails on one that is missing."""
    positions = []
    for message in messages:
        at = text.find(message)
        assert at >= 0, "%r not traced; stderr:\n%s" % (message, text)
        positions.append(at)
    return positions


def controller_reply(host, seq, command, request_seq, status=0, ptype=hl.TYPE_ACK, timeout=5.0):
    """The next tunnelled reply from the Controller, checked byte for byte."""
    got, _ = host.read_until(
        lambda p: p[0] == hl.CLASS_TUNNEL and p[4:8] == CONTROLLER.to_bytes(4, "little"),
        timeout)
    assert got == hl.tunnelled_reply(CONTROLLER, seq, ptype, command, request_seq, status)


def open_controller_without_stream(seq):
    inner = hl.controller_command(hl.CMD_OPEN_CONTROLLER, seq, CONTROLLER, b"\x00")
    return hl.tunnel(CONTROLLER, inner)


def controller_command(command, seq, handle=0, extra=b""):
    return hl.tunnel(CONTROLLER, hl.controller_command(command, seq, handle, extra))


def reset_close(sock):
    """Closes with a reset instead of the orderly end (SO_LINGER, time-out 0)."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# --- hosts that fall silent or leave -------------------------------------------------


def test_a_silent_host_does_not_hold_up_shutdown(start_program):
    prog = start_program()
    host = hl.Host()
    prog.wait_stderr("accept() succeeded")
    # The host never sends: the receive thread sits in recv on it.
    code, seconds = wait_exit(prog)
    host.close()
    assert code == 0, prog.stderr()
    assert seconds < SIGTERM_EXIT_BOUND_S
    err = prog.stderr()
    shutting, closing_listener, closing_client = trace_positions(
        err, "XelbDevMgr is shutting down.", "CLOSING SOCKET:", "Closed client socket with id")
    # The session goes first, then the server device: the listening socket is
    # closed and the receive thread lets go of the host on its way out.
    assert shutting < closing_listener < closing_client, err
    assert "Error closing socket device." not in err
    assert "Receive thread still running" not in err


@pytest.mark.parametrize("leave", ["close", "reset"])
def test_framing_survives_a_host_that_leaves_mid_packet(start_program, leave):
    prog = start_program()
    first = hl.Host()
    first.send(hl.init_request(0x51))
    assert first.read_packet() == hl.init_reply(0, 0x51)
    # The first 10 bytes of a packet that declares 200.
    partial = bytes([hl.CLASS_DAQ, 200, 0x52, 0x00, 0x05, 1, 2, 3, 4, 5])
    first.send(partial)
    # Let the receive thread take the bytes before a reset could discard them.
    time.sleep(0.5)
    if leave == "reset":
        reset_close(first.sock)
        prog.wait_stderr("recv() failed. errno = ")
    else:
        first.close()
        prog.wait_stderr("Remote host closed socket.")
    prog.wait_stderr("Closed client socket with id")

    second = hl.Host()
    request = hl.init_request(0x53)
    second.send(request)
    assert second.read_packet() == hl.init_reply(0, 0x53)
    # The framer started anew with the second host: the INIT's own first bytes
    # are all it had assembled when the INIT completed, none of the old host's.
    prog.wait_stdout(hexdump("PRE_INIT", request[:24]) + hexdump("INIT", request))
    assert hexdump("PRE_INIT", partial + request[:24]) not in prog.stdout()
    # In step after the INIT: a refusal numbered 1.
    second.send(hl.packet(hl.CLASS_DAQ, 0x54, b"\x05"))
    assert second.read_packet() == hl.reply(hl.TYPE_REFUSAL, 1, 0x05, 0x54, 48)
    second.close()


def test_a_reset_drops_the_hosts_tunnels(start_program):
    prog = start_program()
    first = hl.Host()
    first.send(open_controller_without_stream(1))
    controller_reply(first, 0, hl.CMD_OPEN_CONTROLLER, 1)
    first.send(controller_command(hl.CMD_OPEN, 2, 7, bytes([13]) + b"Serial SIM 1\0"))
    controller_reply(first, 1, hl.CMD_OPEN, 2)
    reset_close(first.sock)
    prog.wait_stderr("Closed client socket with id")

    second = hl.Host()
    orphan = hl.tunnel(7, b"data", seq=3)
    second.send(orphan)
    prog.wait_stdout(hexdump("Discarding orphaned tunnel packet.", orphan))
    second.send(hl.init_request(4))
    assert second.read_packet() == hl.init_reply(0, 4)
    second.close()


# --- the DAQX stream during shutdown -------------------------------------------------


@pytest.mark.parametrize("host_reads", [True, False], ids=["host reads", "host stalls"])
def test_shutdown_while_the_stream_delivers(start_program, host_reads):
    prog = start_program(XELBSIM_DAQ_RATE=20000)
    host = hl.Host()
    host.send(hl.open_controller(CONTROLLER, seq=1))
    controller_reply(host, 0, hl.CMD_OPEN, 1)
    if host_reads:
        # Data packets flow to the host, unchanged and well formed.
        for _ in range(50):
            pkt = host.read_packet()
            assert pkt is not None and pkt[1] == len(pkt) == 16
            assert pkt[3] == hl.checksum(pkt)
    else:
        # A host that stops reading: the program's sends to it back up.
        time.sleep(1.5)
    code, seconds = wait_exit(prog)
    host.close()
    assert code == 0, prog.stderr()
    assert seconds < SIGTERM_EXIT_BOUND_S
    err = prog.stderr()
    shutting, closing_listener = trace_positions(
        err, "XelbDevMgr is shutting down.", "CLOSING SOCKET:")
    assert shutting < closing_listener
    assert "Successfully opened DAQX device stream" in err


# The shutdown clears the output of a host that stopped reading while the drain
# may be just starting a send to it: a cancel that lands then must still end
# the send, or the shutdown waits for a host that never reads. Repeated: the
# window is narrow.
SHUTDOWN_TRIALS = int(os.environ.get("SHUTDOWN_TRIALS", "8"))


def test_shutdown_never_waits_for_a_host_that_stopped_reading(start_program):
    for trial in range(SHUTDOWN_TRIALS):
        prog = start_program(XELBSIM_DAQ_RATE=40000, XELBSIM_DAQ_SIZE=253)
        sock = hl.connect(prog.port, rcvbuf=4096)
        host = hl.Host(sock=sock)
        host.send(hl.open_controller(CONTROLLER, seq=1))
        controller_reply(host, 0, hl.CMD_OPEN, 1)
        # The drain now waits for the host in every pass.
        prog.wait_stderr("The host is not reading:", timeout=30.0)
        code, seconds = wait_exit(prog)
        sock.close()
        assert code == 0, "trial %d, after %.1f s:\n%s" % (trial, seconds, prog.stderr())


# --- the device library failing at each step of opening -------------------------------

OPEN_FAILURES = [
    pytest.param({"XELBSIM_DEVICES": "10:DAQX SIM 1,8:Serial SIM 1"},
                 r"daqiox\(\d+\) : XelbDevMgrX cannot find any Corvanes\.\n", id="no Corvane"),
    pytest.param({"XELBSIM_FAIL": "opendevice"},
                 r"daqiox\(\d+\) : Failed to open DAQX device Corvane SIM 1 \n", id="opendevice"),
    pytest.param({"XELBSIM_FAIL": "exclusive"},
                 r"daqiox\(\d+\) : Failed to acquire exclusive access to DAQX \.\n",
                 id="exclusive"),
    pytest.param({"XELBSIM_DEVICES": "5:Corvane SIM 1,8:Serial SIM 1"}, None, id="no DAQX"),
    pytest.param({"XELBSIM_FAIL": "openstream"},
                 r"daqiox\(\d+\) : Failed to open DAQX device stream DAQX SIM 1 \n",
                 id="openstream"),
]


@pytest.mark.parametrize("env, trace", OPEN_FAILURES)
def test_stream_open_failures_reach_the_host_as_refusals(start_program, env, trace):
    prog = start_program(**env)
    host = hl.Host()
    # Controller open with the stream: the Controller is recorded, the stream is not there.
    host.send(hl.open_controller(CONTROLLER, seq=0x21))
    controller_reply(host, 0, hl.CMD_OPEN, 0x21, status=59, ptype=hl.TYPE_REFUSAL)
    # The session switch needs the stream as well.
    host.send(controller_command(hl.CMD_SESSION_SWITCH, 0x22))
    controller_reply(host, 1, hl.CMD_SESSION_SWITCH, 0x22, status=57, ptype=hl.TYPE_REFUSAL)
    # The stream stayed closed: INIT is answered by the program itself.
    host.send(hl.init_request(0x23))
    assert host.read_packet() == hl.init_reply(0, 0x23)
    host.close()
    # Trace lines are written by the program's own output thread, after the
    # replies that follow them: every line is out once the program has ended.
    assert prog.stop() == 0
    err = prog.stderr()
    if trace is not None:
        assert len(re.findall(trace, err)) == 2, err  # one per attempt
    else:
        for cause in ("cannot find any Corvanes", "Failed to open", "Failed to acquire"):
            assert cause not in err, err
    assert "Successfully opened DAQX device stream" not in err


def test_child_open_fails_when_no_stream_opens(start_program):
    start_program(XELBSIM_FAIL="openstream")
    host = hl.Host()
    host.send(open_controller_without_stream(1))
    controller_reply(host, 0, hl.CMD_OPEN_CONTROLLER, 1)
    for seq, (handle, name) in enumerate([(2, "Serial SIM 1"), (3, "Drell SIM 1")], start=2):
        raw = name.encode() + b"\0"
        host.send(controller_command(hl.CMD_OPEN, seq, handle, bytes([len(raw)]) + raw))
        controller_reply(host, seq - 1, hl.CMD_OPEN, seq, status=54, ptype=hl.TYPE_REFUSAL)
    # Nothing was recorded: closing the child is refused too.
    host.send(controller_command(hl.CMD_CLOSE, 4, 2))
    controller_reply(host, 3, hl.CMD_CLOSE, 4, status=54, ptype=hl.TYPE_REFUSAL)
    host.close()


def test_write_failures_lose_only_the_written_bytes(start_program):
    prog = start_program(XELBSIM_FAIL="write")
    host = hl.Host()
    host.send(hl.open_controller(CONTROLLER, seq=1))
    controller_reply(host, 0, hl.CMD_OPEN, 1)  # opening writes nothing
    host.send(controller_command(hl.CMD_OPEN, 2, 5, bytes([13]) + b"Serial SIM 1\0"))
    controller_reply(host, 1, hl.CMD_OPEN, 2)

    # The stream is open, so these go to the device, which never sees them.
    host.send(hl.init_request(3))
    host.send(hl.packet(hl.CLASS_DAQ, 4, b"\x05\x00"))
    host.send(hl.tunnel(5, b"echo me", seq=5))
    assert host.read_packet(timeout=1.0) is None

    # The program itself goes on serving the host.
    host.send(controller_command(hl.CMD_SESSION_QUERY, 6))
    controller_reply(host, 2, hl.CMD_SESSION_QUERY, 6)
    host.send(controller_command(hl.CMD_CLOSE, 7, CONTROLLER))
    controller_reply(host, 3, hl.CMD_CLOSE, 7)
    host.send(hl.init_request(8))
    assert host.read_packet() == hl.init_reply(0, 8)
    host.close()
    prog.wait_stderr("Successfully opened DAQX device stream DAQX SIM 1")


def test_library_start_failure_ends_the_program_with_status_1(start_program):
    # Headless, a failed start-up ends the program by itself, after the
    # manager's full shutdown, so a service manager sees the failure.
    prog = start_program(wait_listen=False, exit_status=1, XELBSIM_FAIL="init")
    try:
        code = prog.proc.wait(20)
    except subprocess.TimeoutExpired:
        raise AssertionError("the program stays up after a failed start:\n" + prog.stderr())
    assert code == 1, prog.stderr()
    assert not prog.listening()
    err = prog.stderr()
    assert re.search(r"devmgr\(\d+\) : ERROR initializing XelbDevMgr\.\n", err), err
    # The server device was opened before the check, and closed by the shutdown.
    error_line, shutting, closing = trace_positions(
        err, "ERROR initializing XelbDevMgr.", "XelbDevMgr is shutting down.", "CLOSING SOCKET:")
    assert error_line < shutting < closing, err
    assert "accept() succeeded" not in err


# --- a flood of noise -----------------------------------------------------------------

FLOOD_BYTES = 10 * 1024 * 1024


def test_ten_megabytes_of_noise_then_a_clean_init(start_program):
    # No device attached: whatever the noise holds, the stream never opens,
    # so the program answers INIT itself. The host receive buffer keeps the
    # newest 10000 bytes when the loop falls behind, so only part of the noise
    # is framed; the INIT, sent last, is always among what is kept.
    prog = start_program(XELBSIM_DEVICES="")
    noise = random.Random(0x5EED).randbytes(FLOOD_BYTES)
    # The noise may not hold the INIT pattern by chance.
    assert hl.SYNC_PATTERN not in noise
    host = hl.Host()
    host.sock.settimeout(60)
    started = time.monotonic()
    view = memoryview(noise)
    for at in range(0, FLOOD_BYTES, 65536):
        host.send(view[at:at + 65536])
        # Replies to packets that the noise happens to hold: drained so
        # that neither side's buffers fill.
        host.sock.setblocking(False)
        try:
            while True:
                chunk = host.sock.recv(65536)
                if not chunk:
                    break
                host.buffer += chunk
        except BlockingIOError:
            pass
        host.sock.settimeout(60)
    request = hl.init_request(0x77)
    host.send(request)
    expected = hl.init_reply(0, 0x77)
    # Everything received up to now may hold replies to noise; resynchronise
    # on the exact INIT reply in the byte stream.
    deadline = time.monotonic() + 60
    while expected not in host.buffer and time.monotonic() < deadline:
        host.sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = host.sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        host.buffer += chunk
    assert expected in host.buffer, "no INIT reply after the noise"
    del host.buffer[:host.buffer.index(expected) + len(expected)]
    prog.wait_stdout(hexdump("INIT", request), timeout=30)
    # In step after it: the next top-level refusal carries sequence number 1
    # (a Controller command that the noise started may still answer first).
    host.send(hl.packet(hl.CLASS_DAQ, 0x78, b"\x05"))
    refusal, _ = host.read_until(lambda p: p[0] == hl.TYPE_REFUSAL)
    assert refusal == hl.reply(hl.TYPE_REFUSAL, 1, 0x05, 0x78, 48)
    assert time.monotonic() - started < 120
    host.close()
    # Noise was framed and dumped, not acted on.
    assert "Input from Host - BAD CHECKSUM:" in prog.stdout()
    assert os.path.getsize(prog.out_path) > 0
