"""Hosts that follow one another: a new host never meets anything of the host
before it, neither the commands that host sent nor the output meant for it.

Each case runs many hand-overs against one program, because what it guards
against is a race between the departing host, the next one and the worker."""

import time

import hostlink as hl

TRIALS = int(__import__("os").environ.get("TRIALS", "12"))
CONTROLLER = 0x0C0D0E0F
QUIET_S = 0.4  # how long a fresh host listens for bytes it must not get


def accepted_hosts(prog):
    return prog.stderr().count("accept() succeeded")


def wait_accepted(prog, count, timeout=10.0):
    """Waits until the program has accepted count hosts in all."""
    deadline = time.monotonic() + timeout
    while accepted_hosts(prog) < count:
        assert time.monotonic() < deadline, "host %d not accepted:\n%s" % (count, prog.stderr())
        time.sleep(0.01)


def assert_silent(host, what):
    """The host receives nothing for a while: it has not asked for anything."""
    pkt = host.read_packet(QUIET_S)
    assert pkt is None, "%s: the new host got %s before it sent a byte" % (what, pkt.hex())


def test_commands_of_a_host_that_left_are_never_run_for_the_next(start_program):
    prog = start_program()
    for trial in range(TRIALS):
        leaving = hl.Host()
        # INIT and a Controller open with the DAQX stream, then gone at once.
        leaving.send(hl.init_request(0x10) + hl.open_controller(CONTROLLER, seq=0x11))
        leaving.close()
        following = hl.Host()
        wait_accepted(prog, 2 * trial + 2)
        assert_silent(following, "trial %d" % trial)
        # The stream is closed for the new host: a data-acquisition command is
        # refused with 48, so nothing opened the stream on its behalf.
        following.send(hl.packet(hl.CLASS_DAQ, 0x21, b"\x05"))
        refusal = following.read_packet()
        assert refusal is not None, "trial %d: no reply" % trial
        assert refusal[0] == hl.TYPE_REFUSAL and refusal[4:7] == bytes([0x05, 0x21, 48]), (
            "trial %d: %s" % (trial, refusal.hex()))
        following.close()


def test_output_meant_for_a_host_that_left_never_reaches_the_next(start_program):
    prog = start_program(XELBSIM_DAQ_RATE=20000)
    for trial in range(TRIALS):
        leaving = hl.Host()
        leaving.send(hl.open_controller(CONTROLLER, seq=1))
        got, _ = leaving.read_until(lambda p: p[0] == hl.CLASS_TUNNEL, timeout=5.0)
        assert got == hl.tunnelled_reply(CONTROLLER, 0, hl.TYPE_ACK, hl.CMD_OPEN, 1, 0)
        for _ in range(20):  # the stream delivers to this host
            pkt = leaving.read_packet()
            assert pkt is not None and pkt[0] == 0x44
        # The next host waits in the backlog while the stream keeps filling
        # the output for the first one, which then leaves without reading it.
        following = hl.Host()
        time.sleep(0.05)
        leaving.close()
        wait_accepted(prog, 2 * trial + 2)
        assert_silent(following, "trial %d" % trial)
        # Its own INIT is answered by the program itself: the first host's
        # stream was closed with its session.
        following.send(hl.init_request(0x30))
        assert following.read_packet() == hl.init_reply(0, 0x30), "trial %d" % trial
        assert following.read_packet(QUIET_S) is None
        following.close()


def crafted_tail(first_byte_of_next):
    """Four bytes that, joined to one more byte, form a valid data-acquisition
    packet of 5 bytes: command first_byte_of_next, sequence 0x33."""
    body = bytearray([hl.CLASS_DAQ, 5, 0x33, 0, first_byte_of_next])
    body[3] = hl.checksum(body)
    return bytes(body[:4])


# Bytes a departing host leaves behind, half a packet or an INIT window's worth:
# joined to the next host's bytes, each would eat its first packet or complete
# a packet it never sent.
LEFTOVERS = [
    ("ff", b"\xff"),
    ("00", b"\x00"),
    ("4002", b"\x40\x02"),
    ("60ff", b"\x60\xff"),
    ("tail-completed-by-INIT", crafted_tail(hl.CLASS_DAQ)),
    ("INIT-less-its-last-byte", hl.init_request(0x10)[:-1]),
]


def leave_behind(prog, leftover, trial):
    """A host whose last bytes are leftover: first a command that is answered
    (so its bytes are being framed), then the leftover, then it leaves."""
    leaving = hl.Host()
    leaving.send(hl.packet(hl.CLASS_DAQ, 0x20, b"\x05") + leftover)
    answer = leaving.read_packet()
    assert answer is not None and answer[4:6] == bytes([0x05, 0x20]), "trial %d" % trial
    time.sleep(0.02)  # the framer takes the leftover before the host is gone
    leaving.close()


def test_the_next_host_starts_with_a_clean_framer(start_program):
    prog = start_program()
    accepted = 0
    for trial in range(TRIALS):
        for name, leftover in LEFTOVERS:
            leave_behind(prog, leftover, trial)
            following = hl.Host()
            accepted += 2
            wait_accepted(prog, accepted)
            # A data-acquisition command: refused with 48, and nothing else.
            following.send(hl.packet(hl.CLASS_DAQ, 0x21, b"\x05"))
            refusal = following.read_packet()
            assert refusal is not None, "%s, trial %d: no reply" % (name, trial)
            # Reply sequence 0: the reply counter starts anew with the host.
            assert refusal == hl.reply(hl.TYPE_REFUSAL, 0, 0x05, 0x21, 48), (
                "%s, trial %d: %s" % (name, trial, refusal.hex()))
            # Its INIT is answered whole and as the first INIT of the connection.
            following.send(hl.init_request(0x22))
            assert following.read_packet() == hl.init_reply(0, 0x22), "%s, trial %d" % (name,
                                                                                  trial)
            assert following.read_packet(QUIET_S) is None, "%s, trial %d" % (name, trial)
            following.close()
    # Every INIT's PRE_INIT line holds only that INIT's own first bytes: no
    # INIT of a following host ever met bytes of the one before.
    lines = prog.stdout().splitlines()
    for at, line in enumerate(lines):
        if line.startswith("Input from Host - PRE_INIT:"):
            assert at + 1 < len(lines) and lines[at + 1].startswith("Input from Host - INIT:")
            pre = line.split(":", 1)[1]
            assert lines[at + 1].split(":", 1)[1].startswith(pre + " "), line
            assert len(pre.split()) == 24, line
