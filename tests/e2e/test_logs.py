"""Trace lines that diagnose, read from the real program's standard error: the
served host's address, the host that waits behind it, the count of host bytes
that did not frame (which --quiet leaves alone), the system's reason for a
failed call, and --timestamps on both streams."""

import re
import socket

import hostlink as hl
from conftest import PORT, free_port, wait_for

STAMP = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} "
DISCARDED = re.compile(
    r"discarded\(\d+\) : Discarded (\d+) host bytes? that did not frame "
    r"\(bad checksum or length\)\.\n")


def endpoint(host):
    """The host's address and port as the program sees them (kept past its close)."""
    if not hasattr(host, "endpoint"):
        address, port = host.sock.getsockname()[:2]
        host.endpoint = "%s:%d" % (address, port)
    return host.endpoint


def waiting_line(host):
    return "\n Host %s is waiting: another host is being served.\n" % endpoint(host)


def test_the_accepted_host_is_named_by_address_and_port(start_program):
    prog = start_program()
    host = hl.Host()
    prog.wait_stderr(" for host %s.\n" % endpoint(host))
    host.close()
    prog.wait_stderr("Closed client socket with id")
    assert re.search(r"accept\(\) succeeded\. Opening client socket with id \d+ for host "
                     + re.escape(endpoint(host)) + r"\.\n", prog.stderr()), prog.stderr()


def test_hosts_that_connect_while_one_is_served_are_named_once_and_served_in_turn(
        start_program):
    prog = start_program()
    first = hl.Host()
    prog.wait_stderr("for host %s." % endpoint(first))
    second = hl.Host()
    endpoint(second)
    prog.wait_stderr(waiting_line(second))
    third = hl.Host()
    endpoint(third)  # waits where the system keeps connections not yet taken
    second.send(hl.init_request(4))
    third.send(hl.init_request(6))
    assert first.read_packet(timeout=0.3) is None
    assert second.read_packet(timeout=0.3) is None  # not served while the first is

    first.close()
    assert second.read_packet(timeout=30.0) == hl.init_reply(0, 4)
    # Once the second is served, the third is the one that waits.
    prog.wait_stderr(waiting_line(third))
    second.close()
    assert third.read_packet(timeout=30.0) == hl.init_reply(0, 4 + 2)
    third.close()
    wait_for(lambda: prog.stderr().count("Closed client socket with id") == 3, "three hosts")

    err = prog.stderr()
    for host in (second, third):
        assert err.count(waiting_line(host)) == 1, err
        # Named as waiting before it was served.
        assert err.index(waiting_line(host)) < err.index("for host %s." % endpoint(host)), err
    assert "is waiting" not in err[:err.index(waiting_line(second))], err


def test_discarded_host_bytes_are_counted_on_standard_error_even_when_quiet(start_program):
    prog = start_program(args=["--quiet"])
    host = hl.Host()
    good = hl.init_request(1)
    bad = bytearray(hl.packet(hl.CLASS_DAQ, 2, b"\x21\x01\x02\x03"))  # 8 bytes
    bad[3] = (bad[3] + 1) & 0xFF
    # Noise before the INIT, a bad checksum, a length below the header.
    host.send(b"\x40\x30\x01" + good + bytes(bad) + b"\x40\x02\x00\x42")
    assert host.read_packet() == hl.init_reply(0, 1)  # the INIT still framed
    host.close()
    prog.wait_stderr("Closed client socket with id")
    # The last count is written when the host's session ends, on the
    # manager's thread, after the receive thread's close line.
    wait_for(lambda: sum(int(n) for n in DISCARDED.findall(prog.stderr())) >= 15,
             "the count of discarded bytes")
    assert prog.stop() == 0
    err = prog.stderr()
    assert sum(int(n) for n in DISCARDED.findall(err)) == 3 + 8 + 4, err
    assert prog.stdout() == ""  # --quiet: no BAD CHECKSUM dumps


def test_a_failed_bind_says_why(start_program):
    # Bound, not listening, on a port no connection has used: the program's
    # bind fails all the same, and the start does not wait for the port.
    port = free_port()
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("0.0.0.0", port))
    try:
        prog = start_program(wait_listen=False, exit_status=1, port=port)
        prog.proc.wait(60)
    finally:
        holder.close()
    err = prog.stderr()
    assert "\n bind() failed: Address already in use.\n" in err, err


def test_timestamps_begin_every_line_of_both_streams(start_program):
    prog = start_program(args=["--timestamps"])
    host = hl.Host()
    host.send(hl.init_request(1))
    assert host.read_packet() == hl.init_reply(0, 1)
    host.close()
    prog.wait_stderr("Closed client socket with id")
    assert prog.stop() == 0
    err, out = prog.stderr(), prog.stdout()
    assert "Listening for hosts on" in err and "Input from Host - INIT:" in out, (err, out)
    for text in (err, out):
        lines = text.split("\n")
        assert lines[-1] == "", text
        for line in lines[:-1]:
            # An empty line stays empty: no stamp alone on a line.
            assert line == "" or (re.match(STAMP, line) and not re.fullmatch(STAMP, line)), line
    # The trace keeps its layout behind the stamp, empty lines included.
    assert re.search("\n" + STAMP + r"devmgr\(\d+\) : \n" + STAMP +
                     r" Listening for hosts on 0\.0\.0\.0:%d\.\n" % PORT, err), err


def test_journal_stream_of_another_descriptor_keeps_the_text_lines(start_program, tmp_path):
    # Standard error redirected to a file under a service manager: the
    # stream systemd named is not descriptor 2 any more.
    other = tmp_path / "other"
    other.write_text("")
    info = other.stat()
    prog = start_program(JOURNAL_STREAM="%d:%d" % (info.st_dev, info.st_ino))
    prog.wait_stderr("\n Listening for hosts on 0.0.0.0:%d.\n" % PORT)
    assert re.search(r"devmgr\(\d+\) : XelbDevMgr version 1\.35 is starting up\.\n",
                     prog.stderr()), prog.stderr()
