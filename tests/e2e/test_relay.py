"""The relay under load: a host that sends as fast as it can loses nothing,
and a host that stops reading while the device streams meets only whole
packets when it reads again."""

import socket
import threading
import time

import hostlink as hl

CONTROLLER = 0x01020304


def open_stream(host):
    """Opens the Controller with the DAQX stream; returns once it is acknowledged."""
    host.send(hl.open_controller(CONTROLLER, seq=1))
    got, _ = host.read_until(lambda p: p[0] == hl.CLASS_TUNNEL, timeout=10.0)
    assert got == hl.tunnelled_reply(CONTROLLER, 0, hl.TYPE_ACK, hl.CMD_OPEN, 1, 0)


def data_packet(seq, index):
    """A 64-byte data-acquisition packet whose payload numbers it."""
    payload = bytes([0x05]) + index.to_bytes(4, "little") + bytes(range(55))
    return hl.packet(hl.CLASS_DAQ, seq, payload)


def test_an_unpaced_host_loses_no_packet(start_program):
    prog = start_program()
    host = hl.Host()
    open_stream(host)
    count = 30000  # about 1.9 MB, far more than the program's buffers hold
    stream = b"".join(data_packet(i % 256, i) for i in range(count))
    sender = threading.Thread(target=host.sock.sendall, args=(stream,))
    sender.start()
    # Every packet reaches the device, which acknowledges each in order.
    seqs = []
    while len(seqs) < count:
        pkt = host.read_packet(timeout=30.0)
        assert pkt is not None, "%d of %d acknowledged" % (len(seqs), count)
        assert pkt[3] == hl.checksum(pkt)
        assert pkt[0] == hl.TYPE_ACK and pkt[4] == 0x05, pkt.hex()
        seqs.append(pkt[5])
    sender.join()
    assert seqs == [i % 256 for i in range(count)]
    out = prog.stdout()
    assert "BAD CHECKSUM" not in out and "IGNORED" not in out, out[-2000:]
    host.close()


def test_a_host_that_stops_reading_meets_only_whole_packets(start_program):
    prog = start_program(XELBSIM_DAQ_RATE=20000, XELBSIM_DAQ_SIZE=61)
    # A small receive window: the program's output backs up quickly.
    sock = hl.connect(prog.port, rcvbuf=4096)
    host = hl.Host(sock=sock)
    open_stream(host)
    # Stop reading until the program has had to drop packets for this host.
    prog.wait_stderr("The host is not reading:", timeout=30.0)
    # Then read on until the stream has crossed the packets dropped (a jump
    # in the sample numbers) and 100 packets more. How long that takes is the
    # kernel's (a sender whose peer offered no window for seconds probes it
    # ever more rarely), so the limit is only there to end a hung run.
    pending = bytes(host.buffer)
    samples = []
    jump_at = None
    sock.settimeout(1.0)
    deadline = time.monotonic() + 120.0
    while jump_at is None or len(samples) < jump_at + 100:
        assert time.monotonic() < deadline, (
            "after %d packets: %s" % (len(samples), "no jump" if jump_at is None else
                                      "jump at packet %d" % jump_at))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        assert chunk, "the program closed the connection"
        packets, pending = hl.split_packets(pending + chunk)
        for pkt in packets:
            assert len(pkt) == 61 and pkt[0] == 0x44 and pkt[4] == 0x30, pkt.hex()
            assert pkt[3] == hl.checksum(pkt), pkt.hex()
            sample = int.from_bytes(pkt[5:9], "little")
            if jump_at is None and samples and sample > samples[-1] + 1:
                jump_at = len(samples)
            samples.append(sample)
    # A read can end inside the packet in flight; everything before it is whole.
    assert len(pending) < 61
    # Whole packets were dropped, not cut: the samples only ever go up.
    assert all(a < b for a, b in zip(samples, samples[1:]))
    sock.close()
