"""--idle-timeout: an allowed host that sends nothing (or half a packet) for
that long loses the one host slot with a trace line, and the host waiting
behind it is served; without the option a silent host keeps the slot."""

import re

import hostlink as hl
from test_command_line import closed_by_peer, serve_init

IDLE_LINE = re.compile(r"\n Host 127\.0\.0\.1:(\d+) sent nothing for 1 s: closing it\.\n")


def test_a_silent_host_is_closed_and_the_next_one_served(start_program):
    prog = start_program(args=["--idle-timeout", "1"])
    silent = hl.Host()
    silent.send(hl.init_request(0)[:10])  # half a packet, then nothing
    waiting = hl.Host()  # queued behind the silent one
    waiting.send(hl.init_request(4))
    assert closed_by_peer(silent.sock, timeout=30.0), "the silent host was not closed"
    port = silent.sock.getsockname()[1]
    prog.wait_stderr(" sent nothing for 1 s: closing it.", timeout=10)
    assert [int(p) for p in IDLE_LINE.findall(prog.stderr())] == [port], prog.stderr()
    assert waiting.read_packet(timeout=30.0) == hl.init_reply(0, 4)
    waiting.close()
    silent.close()


def test_a_host_that_talks_keeps_the_slot(start_program):
    prog = start_program(args=["--idle-timeout", "1"])
    host = hl.Host()
    serve_init(host, 1)
    # Each request is answered: the host is served, whatever its pauses
    # between them, as long as none reaches the time-out.
    serve_init(host, 2)
    host.close()
    assert "sent nothing" not in prog.stderr()


def test_without_the_option_a_silent_host_keeps_the_slot(start_program):
    prog = start_program()
    silent = hl.Host()
    silent.send(hl.init_request(0)[:10])
    waiting = hl.Host()
    waiting.send(hl.init_request(4))
    # Longer than the time-out of the test above, many times over.
    assert not closed_by_peer(silent.sock, timeout=4.0)
    assert waiting.read_packet(timeout=0.5) is None
    silent.close()
    assert waiting.read_packet(timeout=30.0) == hl.init_reply(0, 4)
    waiting.close()
    assert "sent nothing" not in prog.stderr()
