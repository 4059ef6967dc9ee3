"""Replies and stream data on the way to the host: the acknowledge that opens
the DAQX stream always comes before the stream's first packet, and replies to
the host's commands still arrive while a slowly reading host loses data."""

import os
import re
import socket
import time

import pytest

import hostlink as hl
from test_host_liveness import bridge_state

CONTROLLER = 0x0C0D0E0F
DATA_TYPE = 0x44
DATA_CODE = 0x30
# Each open is a race between the library's delivery and the acknowledge:
# enough opens to catch a fault that shows once in ten.
OPENS = int(os.environ.get("OPENS", "60"))
SWITCHES = int(os.environ.get("SWITCHES", "25"))
DROP_LINE = re.compile(r"The host is not reading: (\d+) packets? for it (?:was|were) dropped whole\. "
                       r"Data: (\d+), replies: (\d+)\.")


def sample(pkt):
    return int.from_bytes(pkt[5:9], "little")


def wait_departed(prog, count, timeout=10.0):
    deadline = time.monotonic() + timeout
    while prog.stderr().count("Closed client socket") < count:
        assert time.monotonic() < deadline, prog.stderr()
        time.sleep(0.01)


def assert_stream_starts_after(host, what):
    """The stream's packets that follow are its first ones, none missing."""
    for expected in range(20):
        pkt = host.read_packet()
        assert pkt is not None, "%s: no stream data" % what
        assert pkt[0] == DATA_TYPE and pkt[4] == DATA_CODE, "%s: %s" % (what, pkt.hex())
        assert sample(pkt) == expected, "%s: sample %d where %d" % (what, sample(pkt), expected)


def test_the_open_acknowledge_comes_before_the_streams_first_packet(start_program):
    prog = start_program(XELBSIM_DAQ_RATE=200000, XELBSIM_DAQ_SIZE=16)
    for trial in range(OPENS):
        host = hl.Host()
        host.send(hl.open_controller(CONTROLLER, seq=0x11))
        first = host.read_packet()
        assert first == hl.tunnelled_reply(CONTROLLER, 0, hl.TYPE_ACK, hl.CMD_OPEN, 0x11, 0), (
            "trial %d: first packet %s" % (trial, first.hex() if first else None))
        assert_stream_starts_after(host, "trial %d" % trial)
        host.close()
        wait_departed(prog, trial + 1)


def test_the_session_switch_acknowledge_comes_before_the_streams_first_packet(start_program):
    prog = start_program(XELBSIM_DAQ_RATE=200000, XELBSIM_DAQ_SIZE=16)
    for trial in range(SWITCHES):
        host = hl.Host()
        # The Controller without the stream, then the switch that opens it.
        host.send(hl.tunnel(CONTROLLER, hl.controller_command(hl.CMD_OPEN_CONTROLLER, 0x11,
                                                              CONTROLLER)))
        assert host.read_packet() == hl.tunnelled_reply(CONTROLLER, 0, hl.TYPE_ACK,
                                                        hl.CMD_OPEN_CONTROLLER, 0x11, 0)
        host.send(hl.tunnel(CONTROLLER, hl.controller_command(hl.CMD_SESSION_SWITCH, 0x12)))
        first = host.read_packet(10.0)
        assert first == hl.tunnelled_reply(CONTROLLER, 1, hl.TYPE_ACK,
                                           hl.CMD_SESSION_SWITCH, 0x12, 0), (
            "trial %d: first packet %s" % (trial, first.hex() if first else None))
        assert_stream_starts_after(host, "trial %d" % trial)
        host.close()
        wait_departed(prog, trial + 1)


def test_a_slow_host_gets_every_reply_while_stream_data_is_dropped(start_program):
    """25 MB/s offered and 250 commands a second from a host that first reads
    nothing, then about 500 kB/s: each command's acknowledge arrives, whole;
    data is dropped instead, and the trace counts the drops as data."""
    prog = start_program(XELBSIM_DAQ_RATE=100000, XELBSIM_DAQ_SIZE=253)
    sock = hl.connect(prog.port, rcvbuf=16384)
    host = hl.Host(sock=sock)
    host.send(hl.open_controller(CONTROLLER, seq=1))
    assert host.read_packet() == hl.tunnelled_reply(CONTROLLER, 0, hl.TYPE_ACK, hl.CMD_OPEN, 1, 0)

    data = bytearray(host.buffer)
    commands = 256
    acknowledged = set()

    def take(chunk):
        nonlocal data
        data += chunk
        packets, rest = hl.split_packets(data)
        data = bytearray(rest)
        for pkt in packets:
            assert pkt[3] == hl.checksum(pkt), pkt.hex()
            if pkt[0] == hl.TYPE_ACK:
                assert pkt[1] == 7 and pkt[4] == 0x05, pkt.hex()
                acknowledged.add(pkt[5])
            else:
                assert pkt[0] == DATA_TYPE and len(pkt) == 253, pkt.hex()

    sock.setblocking(False)
    # First half: the host reads nothing until the program has had to drop
    # data for it, whatever the speed of this machine.
    for seq in range(commands // 2):
        sock.sendall(hl.packet(hl.CLASS_DAQ, seq, b"\x05"))
        time.sleep(0.004)
    deadline = time.monotonic() + 120.0
    while "The host is not reading:" not in prog.stderr():
        if time.monotonic() > deadline:
            # A sanitizer build on a loaded machine may not produce enough to
            # fill the kernel's buffers in time: nothing to check then.
            pytest.skip("the program could not fill the host's output within 120 s here")
        time.sleep(0.05)
    # Second half: it reads slowly while it sends.
    for seq in range(commands // 2, commands):
        sock.sendall(hl.packet(hl.CLASS_DAQ, seq, b"\x05"))
        time.sleep(0.004)
        try:
            take(sock.recv(2000))
        except BlockingIOError:
            pass
    # Then it reads at full speed until every acknowledge is in (bounded:
    # the stream never ends on its own). After the long pause our side may
    # only learn of the open window at its next probe of it, which the kernel
    # backs off to as much as two minutes apart.
    sock.setblocking(True)
    sock.settimeout(1.0)
    deadline = time.monotonic() + 150.0
    while len(acknowledged) < commands and time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        assert chunk, "the program closed the connection"
        take(chunk)
    missing = sorted(set(range(commands)) - acknowledged)
    assert not missing, "no acknowledge for %d of %d: %s\n%s" % (
        len(missing), commands, missing[:20], bridge_state(prog))
    sock.close()  # with stream bytes unread: a reset, or an orderly end
    prog.wait_stderr("Closed client socket with id")
    lines = DROP_LINE.findall(prog.stderr())
    assert lines, prog.stderr()
    assert sum(int(d) for _, d, _ in lines) > 0
    assert all(int(r) == 0 for _, _, r in lines), lines
    assert all(int(t) == int(d) + int(r) for t, d, r in lines), lines
