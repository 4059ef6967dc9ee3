"""The Wireshark dissector (tools/wireshark/xelblink.lua) on captures of
sessions with the real program.

The bytes a host sent and received are written into a pcap file with made-up
Ethernet/IPv4/TCP headers (no capture privileges needed) and decoded by tshark
with the dissector; every packet is compared field by field with what was
sent, and the one-line decoding with what xelbhost prints for the same bytes."""

import json
import os
import random
import subprocess
import time

import pytest

import hostlink as h
from recording import Recorder, RecordingProxy, RecordingSocket
from tcpcapture import Capture

REFUSAL_MEANINGS = {
    48: "DAQX stream not open",
    49: "unknown command",
    50: "device table full, or DAQ session failed",
    54: "handle in use, no such device, or the device could not be opened",
    57: "DAQX stream did not open for the session switch",
    59: "DAQX stream did not open for the Controller",
}


def colon_hex(data):
    return ":".join("%02x" % b for b in data)


def hx(value):
    return "0x%02x" % value


def escaped(raw):
    """A host's bytes as the dissector shows them in a text field: printable
    ASCII as it is, a backslash doubled, any other byte as \\xNN."""
    out = []
    for b in raw:
        if b == 0x5C:
            out.append("\\\\")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def expected_fields(pkt, children, controller=None, inner=False):
    """The fields tshark shows for one whole packet, from its bytes alone.
    children: the handles whose tunnel packets carry a child's data; any other
    tunnel carries a packet when its bytes form one, or when it is the
    Controller's."""
    fields = {
        "xelblink.type": hx(pkt[0]),
        "xelblink.class": hx(pkt[0] & 0xE0),
        "xelblink.length": str(pkt[1]),
        "xelblink.seq": str(pkt[2]),
        "xelblink.checksum": hx(pkt[3]),
        "xelblink.checksum.status": "1" if h.checksum(pkt) == pkt[3] else "0",
    }
    cls = pkt[0] & 0xE0
    if pkt[0] in (h.TYPE_ACK, h.TYPE_REFUSAL):
        fields["xelblink.reply"] = "refusal" if pkt[0] == h.TYPE_REFUSAL else "acknowledge"
        fields["xelblink.command"] = hx(pkt[4])
        fields["xelblink.request_seq"] = str(pkt[5])
        if pkt[0] == h.TYPE_REFUSAL:
            fields["xelblink.code"] = str(pkt[6])
            fields["xelblink.meaning"] = REFUSAL_MEANINGS[pkt[6]]
        else:
            fields["xelblink.status"] = str(pkt[6])
    elif pkt[0] == h.TYPE_INIT_REPLY:
        fields["xelblink.command"] = hx(pkt[4])
        fields["xelblink.request_seq"] = str(pkt[5])
        fields["xelblink.pattern"] = colon_hex(pkt[6:26])
        fields["xelblink.pattern_ok"] = "1" if pkt[6:26] == h.REPLY_PATTERN else "0"
    elif cls == h.CLASS_TUNNEL and not inner:
        handle = int.from_bytes(pkt[4:8], "little")
        fields["xelblink.handle"] = str(handle)
        body = pkt[8:]
        holds_packet = handle not in children and (
            (len(body) >= 4 and body[1] == len(body)) or handle == controller)
        if not holds_packet:
            fields["xelblink.data"] = colon_hex(pkt[8:])
            fields["xelblink.data_length"] = str(len(pkt) - 8)
        else:
            fields["xelblink.inner"] = colon_hex(pkt[8:])
            fields["xelblink.inner_tree"] = expected_fields(body, children, controller, inner=True)
    else:
        command = pkt[4]
        fields["xelblink.command"] = hx(command)
        if command == h.CMD_INIT:
            fields["xelblink.pattern"] = colon_hex(pkt[5:25])
            fields["xelblink.pattern_ok"] = "1" if pkt[5:25] == h.SYNC_PATTERN else "0"
        elif inner and command in (h.CMD_OPEN, h.CMD_CLOSE, h.CMD_OPEN_CONTROLLER):
            fields["xelblink.target"] = str(int.from_bytes(pkt[5:9], "little"))
            if command == h.CMD_OPEN:
                fields["xelblink.name_length"] = str(pkt[9])
                fields["xelblink.name"] = escaped(pkt[10:10 + pkt[9]].split(b"\0")[0])
        elif len(pkt) > 5:
            fields["xelblink.payload"] = colon_hex(pkt[5:])
    return fields


def assert_fields(actual, expected, where):
    for key, value in expected.items():
        assert key in actual, "%s: no %s in %s" % (where, key, actual)
        if isinstance(value, dict):
            assert_fields(actual[key], value, where + " " + key)
        else:
            assert actual[key] == value, "%s: %s is %r, sent %r" % (where, key, actual[key], value)


def pdus_by_direction(frames):
    out = {"host to system": [], "system to host": []}
    for frame in frames:
        for pdu in frame["pdus"]:
            out[pdu["xelblink.direction"]].append(pdu)
    return out


def send_segments(host, *segments):
    """Each segment in its own send call; the capture keeps them apart."""
    for segment in segments:
        host.send(segment)
        time.sleep(0.05)


def await_packet(host, predicate, what):
    pkt, _ = host.read_until(predicate)
    assert pkt is not None, "no " + what


def is_tunnelled(command, request_seq, ptype):
    def match(p):
        return (len(p) == 15 and p[0] == h.CLASS_TUNNEL and p[8] == ptype and
                p[12] == command and p[13] == request_seq)
    return match


def test_a_session_with_framing_faults_decodes_field_by_field(start_program, tshark, tmp_path):
    start_program()
    recorder = Recorder()
    host = h.Host()
    host.sock = RecordingSocket(host.sock, recorder)

    # What the host sends, in order: ("packet", bytes) or ("misframed", bytes).
    sent = []
    stream = []  # the segments as sent (an INIT's shown bytes may overlap the units before it)

    def send(*segments, parts):
        sent.extend(parts)
        stream.extend(segments)
        send_segments(host, *segments)

    init = h.init_request(0)
    send(init, parts=[("packet", init)])
    await_packet(host, lambda p: p[0] == h.TYPE_INIT_REPLY and p[5] == 0, "INIT reply")

    daq = h.packet(h.CLASS_DAQ, 1, b"\x05")
    send(daq, parts=[("packet", daq)])
    await_packet(host, lambda p: p[0] == h.TYPE_REFUSAL and p[5] == 1 and p[6] == 48, "refusal 48")

    bad = bytearray(h.packet(h.CLASS_DAQ, 2, b"\x05\x01"))
    bad[3] ^= 0x5A
    bad = bytes(bad)
    send(bad, parts=[("packet", bad)])  # dropped by the program, unanswered

    stretch = b"\xde\x02\xad\xbe\xef\x01"  # length bytes 2 and 1: four bytes each
    init_again = h.init_request(3)
    # The program frames the request's first bytes into the stretch's units
    # and the ones behind; the request still resets the framing at its end.
    send(stretch + init_again, parts=bridge_units(stretch + init_again)[0])
    await_packet(host, lambda p: p[0] == h.TYPE_INIT_REPLY and p[5] == 3, "INIT reply after the stretch")

    first, second = h.packet(h.CLASS_DAQ, 4, b"\x06"), h.packet(h.CLASS_DAQ, 5, b"\x07")
    send(first + second, parts=[("packet", first), ("packet", second)])
    await_packet(host, lambda p: p[0] == h.TYPE_REFUSAL and p[5] == 5, "refusal of the second packet")

    controller = h.open_controller(1, 6)
    send(controller[:10], controller[10:], parts=[("packet", controller)])
    await_packet(host, is_tunnelled(h.CMD_OPEN, 6, h.TYPE_ACK), "Controller acknowledge")

    child = h.open_child(1, 2, "Serial SIM 1", 7)
    send(child, parts=[("packet", child)])
    await_packet(host, is_tunnelled(h.CMD_OPEN, 7, h.TYPE_ACK), "child acknowledge")

    hello = h.tunnel(2, b"hello", 8)
    send(hello, parts=[("packet", hello)])
    await_packet(host, lambda p: p == h.tunnel(2, b"hello", 0), "the child's echo")
    # A child's bytes that happen to form a packet are still the child's data.
    lookalike = h.tunnel(2, h.packet(h.CLASS_DAQ, 9, b"\x05"), 9)
    send(lookalike, parts=[("packet", lookalike)])
    await_packet(host, lambda p: p[4:8] == (2).to_bytes(4, "little") and p[2] == 1, "the second echo")

    close = h.tunnel(1, h.controller_command(h.CMD_CLOSE, 10, 77), 10)
    send(close, parts=[("packet", close)])
    await_packet(host, is_tunnelled(h.CMD_CLOSE, 10, h.TYPE_REFUSAL), "refusal 54")
    host.close()

    capture = Capture()
    recorder.write_to(capture)
    pcap = tmp_path / "session.pcap"
    capture.write(pcap)
    frames = tshark.frames(pcap)
    pdus = pdus_by_direction(frames)
    children = {2}

    # Host to system: every packet and the misframed stretch, in order.
    assert recorder.sent("client") == b"".join(stream)
    assert len(pdus["host to system"]) == len(sent), [p["xelblink.summary"] for p in pdus["host to system"]]
    for i, ((kind, data), pdu) in enumerate(zip(sent, pdus["host to system"])):
        where = "sent #%d (%s)" % (i, data.hex())
        if kind == "misframed":
            assert_fields(pdu, {"xelblink.misframed": colon_hex(data),
                                "xelblink.summary": "-> MISFRAMED(%d bytes) %s" % (len(data), data.hex())}, where)
            assert pdu["xelblink.misframed_tree"]["_ws.expert"]["_ws.expert.message"] == (
                "Bytes that cannot start a packet: length byte %d is outside 4..253" % data[1])
            assert "xelblink.type" not in pdu
        else:
            assert_fields(pdu, expected_fields(data, children, controller=1), where)

    # The bad checksum is shown, with the expert's error.
    bad_pdu = pdus["host to system"][2]
    expected_sum = h.checksum(bad)
    assert bad_pdu["xelblink.summary"] == (
        "-> DAQ type=0x40 len=6 seq=2 sum=BAD(expected %s, got %s) cmd=0x05 payload=01"
        % (hx(expected_sum), hx(bad[3])))
    assert bad_pdu["xelblink.checksum_tree"]["_ws.expert"]["_ws.expert.message"] == (
        "Bad checksum: expected %s, got %s" % (hx(expected_sum), hx(bad[3])))

    # System to host: every packet the program sent, in order.
    # The host read up to the last reply: the recording ends with a whole packet.
    received, rest = h.split_packets(recorder.sent("server"))
    assert not rest, rest.hex()
    assert len(pdus["system to host"]) == len(received)
    for i, (data, pdu) in enumerate(zip(received, pdus["system to host"])):
        assert_fields(pdu, expected_fields(data, children, controller=1), "received #%d (%s)" % (i, data.hex()))
    assert any(p.get("xelblink.code") == "48" for p in pdus["system to host"])
    assert any(p.get("xelblink.inner_tree", {}).get("xelblink.code") == "54" for p in pdus["system to host"])
    assert [p["xelblink.data"] for p in pdus["system to host"] if "xelblink.data" in p] == [
        colon_hex(b"hello"), colon_hex(h.packet(h.CLASS_DAQ, 9, b"\x05"))]

    # Segments: the Controller open is reassembled from its two segments; the
    # two refused packets share one segment, and the Info column shows both.
    client_data = [f for f in frames if f["to_system"] and f["tcp_len"]]
    head = next(i for i, f in enumerate(client_data) if not f["pdus"])
    assert client_data[head]["tcp_len"] == 10
    tail = client_data[head + 1]
    assert tail["tcp_len"] == len(controller) - 10
    assert [p["xelblink.length"] for p in tail["pdus"]] == [str(len(controller))]
    pair = next(f for f in frames if len(f["pdus"]) == 2 and f["pdus"][0].get("xelblink.seq") == "4")
    assert pair["tcp_len"] == len(first) + len(second)
    assert pair["info"] == " | ".join(p["xelblink.summary"] for p in pair["pdus"])
    stretch_frame = next(f for f in frames if f["pdus"] and "xelblink.misframed" in f["pdus"][0])
    assert ["xelblink.misframed" in p for p in stretch_frame["pdus"]][:2] == [True, True]
    assert stretch_frame["pdus"][-1].get("xelblink.seq") == "3"
    assert stretch_frame["pdus"][-1].get("xelblink.command") == hx(h.CMD_INIT)


def test_the_info_column_reads_as_xelbhost_decodes(start_program, tshark, tmp_path):
    tool = os.environ.get("XELB_HOST_TOOL")
    if not tool:
        pytest.skip("XELB_HOST_TOOL is not set (run through ctest)")
    start_program()
    proxy = RecordingProxy()
    run = subprocess.run(
        [tool, "--port", str(proxy.port), "init", "daq", "05", "controller", "open", "1",
         "open", "Serial SIM 1", "2", "send", "2", "68656c6c6f",
         "open", "Drell SIM 1", "3", "send", "3", "0102030405060708", "monitor", "400",
         "close", "2", "close", "77", "query"],
        capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    proxy.finish()
    capture = Capture()
    proxy.recorder.write_to(capture)
    pcap = tmp_path / "xelbhost.pcap"
    capture.write(pcap)
    frames = tshark.frames(pcap)
    pdus = pdus_by_direction(frames)

    lines = run.stdout.splitlines()
    sent = [line for line in lines if line.startswith("-> ")]
    received = [line for line in lines if line.startswith("<- ")]
    assert len(sent) + len(received) == len(lines)
    assert [p["xelblink.summary"] for p in pdus["host to system"]] == sent
    # xelbhost may end before reading the last packets the program sent.
    shown = [p["xelblink.summary"] for p in pdus["system to host"]]
    assert shown[:len(received)] == received
    assert any("REFUSAL cmd=0x71(close)" in line and "code=54 (%s)" % REFUSAL_MEANINGS[54] in line
               for line in received)
    assert any(line.startswith("<- TUNNEL") and "handle=3 data(8)=" in line for line in received)
    for frame in frames:
        if frame["pdus"]:
            assert frame["info"] == " | ".join(p["xelblink.summary"] for p in frame["pdus"])


def is_init_request(window):
    return (len(window) == 25 and window[0] & 0xE0 == h.CLASS_DAQ and window[1] == 25 and
            window[4] == h.CMD_INIT and window[5:25] == h.SYNC_PATTERN and
            h.checksum(window) == window[3])


def bridge_units(stream):
    """How the program's framer frames a host's stream, byte by byte as it
    takes them: a unit takes max(4, its length byte) bytes ("packet" for a
    length byte in 4..253, else "misframed"), and an INIT request ends the
    unit its last byte falls in (the unit's bytes before the request are
    "misframed"; the request may have begun in the units before). Returns the
    units, (kind, bytes), and the bytes of an unfinished unit."""
    units, unit, window = [], b"", b""
    for byte in stream:
        window = (window + bytes([byte]))[-25:]
        if is_init_request(window):
            before = unit[:max(0, len(unit) - 24)]
            if before:
                units.append(("misframed", before))
            units.append(("packet", window))
            unit, window = b"", b""
            continue
        unit += bytes([byte])
        if len(unit) >= 4 and len(unit) >= unit[1]:
            units.append(("packet" if 4 <= unit[1] <= 253 else "misframed", unit))
            unit = b""
    return units, unit


def _bad_sum(pkt):
    pkt = bytearray(pkt)
    pkt[3] ^= 0x33
    return bytes(pkt)


_P1 = h.packet(h.CLASS_DAQ, 1, b"\x05")
_P2 = h.tunnel(9, b"abc", 2)
_INIT = h.init_request(3)
_LONG = h.tunnel(9, bytes(range(60)), 4)

# name, the host's segments, what the dissector must show: ("packet", bytes)
# or ("misframed", bytes), in order.
FRAMING_CASES = [
    # As the program frames them: the length byte 2 takes four bytes, the
    # packets behind are cut where it leaves off.
    ("misframed bytes, then two packets in the same segment",
     [b"\x01\x02\x03" + _P1 + _P2],
     bridge_units(b"\x01\x02\x03" + _P1 + _P2)[0]),
    ("misframed bytes the length of a unit, then a packet",
     [b"\x01\x02\x03\x04" + _P1],
     [("misframed", b"\x01\x02\x03\x04"), ("packet", _P1)]),
    ("a length byte of 254 takes 254 bytes",
     [b"\x40\xfe\x00\x00" + bytes(250) + _P1],
     [("misframed", b"\x40\xfe\x00\x00" + bytes(250)), ("packet", _P1)]),
    ("a bad checksum followed by a good packet is a packet",
     [_bad_sum(_P2) + _P1],
     [("packet", _bad_sum(_P2)), ("packet", _P1)]),
    ("noise, then an INIT cut across two segments",
     [b"\x01\x01\x01\x01" + _INIT[:12], _INIT[12:]],
     [("misframed", b"\x01\x01\x01\x01"), ("packet", _INIT)]),
    ("a packet cut across three segments",
     [_LONG[:1], _LONG[1:30], _LONG[30:] + _P1],
     [("packet", _LONG), ("packet", _P1)]),
    ("an INIT inside a tunnel packet resets the framing, as in the program",
     [h.tunnel(9, _INIT, 5) + _P1],
     [("misframed", h.tunnel(9, _INIT, 5)[:8]), ("packet", _INIT), ("packet", _P1)]),
    # Three bytes before the INIT: the unit they begin takes its first byte,
    # and the request, begun in that unit, still resets the framing.
    ("an INIT that begins inside a misframed unit",
     [b"\x01\x02\x03" + _INIT + _P1],
     bridge_units(b"\x01\x02\x03" + _INIT + _P1)[0]),
]

# Streams framed the same way however TCP cuts them: what the dissector
# shows for every cut is what it shows for the stream in one segment, and
# that is the program's framing (bridge_units).
_noise = random.Random(7)
SEGMENTATION_CASES = [
    # A packet with a wrong checksum and 12 bytes behind it: the program
    # frames two more packets of 6 bytes, each with a wrong checksum.
    ("a bad checksum followed by noise",
     _bad_sum(h.packet(h.CLASS_DAQ, 1, b"\x05\x01\x02")) +
     b"\x40\x06\x07\x00\x05\x01" + b"\x40\x06\x08\x00\x05\x02" + _P1),
    ("three bytes of noise before an INIT", b"\x01\x02\x03" + _INIT + _P1),
    ("noise, an INIT begun in its units, then packets",
     bytes(_noise.randrange(256) for _ in range(60)) + _INIT + _P1 + _P2),
    ("a bad checksum, then a packet holding an INIT", _bad_sum(_P2) + h.tunnel(9, _INIT, 5) + _P1),
]


def segmentations(stream):
    """The stream whole, cut once after every byte (every fifth in a long
    stream), and cut into pieces of one to seven bytes."""
    cuts = [[stream]]
    step = 1 if len(stream) <= 40 else 5
    cuts += [[stream[:k], stream[k:]] for k in range(1, len(stream), step)]
    pieces, at, rng = [], 0, random.Random(len(stream))
    while at < len(stream):
        n = rng.randrange(1, 8)
        pieces.append(stream[at:at + n])
        at += n
    cuts.append(pieces)
    return cuts


def test_framing_faults_stay_contained(tshark, tmp_path):
    capture = Capture()
    for i, (_, segments, _) in enumerate(FRAMING_CASES):
        conn = capture.connection(1000.0 + 10 * i)
        for k, segment in enumerate(segments):
            conn.send("client", segment, 1000.0 + 10 * i + 0.1 * (k + 1))
        conn.close(1000.0 + 10 * i + 5)
    pcap = tmp_path / "framing.pcap"
    capture.write(pcap)
    frames = tshark.frames(pcap)
    for stream, (name, _, expected) in enumerate(FRAMING_CASES):
        shown = [pdu for f in frames if f["stream"] == stream for pdu in f["pdus"]]
        assert len(shown) == len(expected), "%s: %s" % (name, [p["xelblink.summary"] for p in shown])
        for (kind, data), pdu in zip(expected, shown):
            if kind == "misframed":
                assert pdu.get("xelblink.misframed") == colon_hex(data), "%s: %s" % (name, pdu)
            else:
                assert_fields(pdu, expected_fields(data, children=set()), name)


def test_the_framing_does_not_depend_on_the_segments(tshark, tmp_path):
    capture = Capture()
    runs = []  # (case, cut) per connection, in order
    for name, stream in SEGMENTATION_CASES:
        units, unfinished = bridge_units(stream)
        assert unfinished == b"", name  # every byte framed: nothing waits at the end
        for cut in segmentations(stream):
            start = 1000.0 + 10 * len(runs)
            conn = capture.connection(start)
            for k, segment in enumerate(cut):
                conn.send("client", segment, start + 0.1 * (k + 1))
            conn.close(start + 5)
            runs.append((name, units, cut))
    pcap = tmp_path / "segments.pcap"
    capture.write(pcap)
    frames = tshark.frames(pcap)
    whole = {}
    for stream, (name, units, cut) in enumerate(runs):
        shown = [pdu for f in frames if f["stream"] == stream for pdu in f["pdus"]]
        summaries = [p["xelblink.summary"] for p in shown]
        where = "%s, cut into %s" % (name, [len(c) for c in cut])
        if len(cut) == 1:
            whole[name] = summaries
            assert len(shown) == len(units), "%s: %s" % (where, summaries)
            for (kind, data), pdu in zip(units, shown):
                if kind == "misframed":
                    assert pdu.get("xelblink.misframed") == colon_hex(data), "%s: %s" % (where, pdu)
                else:
                    assert_fields(pdu, {"xelblink.type": hx(data[0]),
                                        "xelblink.length": str(data[1]),
                                        "xelblink.seq": str(data[2]),
                                        "xelblink.checksum": hx(data[3])}, where)
                    assert len(data) == data[1], (where, data)
        else:
            assert summaries == whole[name], where
    # The program dumps three BAD CHECKSUM for the first stream: three packets
    # with a wrong checksum, and nothing misframed, however it was cut.
    first = whole[SEGMENTATION_CASES[0][0]]
    assert sum("sum=BAD" in line for line in first) == 3, first
    assert not any("MISFRAMED" in line for line in first), first


def _open_named(raw, seq):
    """The Controller's open of child 2 under a name of raw bytes."""
    name = raw + b"\0"
    return h.tunnel(1, h.controller_command(h.CMD_OPEN, seq, 2, bytes([len(name)]) + name), seq)


_random = random.Random(21)

# name, the host's stream, the server's stream, the device names the
# dissector must show (as escaped text), in order. Bytes a host can put in
# front of a reader: names that are not UTF-8, control bytes, and noise.
HOSTILE_CASES = [
    ("a name of two bytes that are no UTF-8",
     h.open_controller(1, 1) + _open_named(b"\xff\xfe", 2), b"", ["\\xff\\xfe"]),
    ("a name cut inside a UTF-8 sequence",
     h.open_controller(1, 1) + _open_named(b"ab\xc3", 2), b"", ["ab\\xc3"]),
    ("a name in UTF-8 proper",
     h.open_controller(1, 1) + _open_named("caf\u00e9".encode(), 2), b"", ["caf\\xc3\\xa9"]),
    ("control bytes, a quote and a backslash",
     h.open_controller(1, 1) + _open_named(b'a\\b"c\x01\x7f\x1b[2J', 2), b"",
     ['a\\\\b"c\\x01\\x7f\\x1b[2J']),
    ("a name whose length byte claims more than is there",
     h.open_controller(1, 1)
     + h.tunnel(1, h.controller_command(h.CMD_OPEN, 2, 2, b"\xf0\x80\xff\xc0"), 2), b"",
     ["\\x80\\xff\\xc0"]),
    ("noise both ways",
     bytes(_random.randrange(256) for _ in range(3000)),
     bytes(_random.randrange(256) for _ in range(3000)), None),
    ("noise of packets with good checksums",
     b"".join(h.packet(_random.choice([0x40, 0x60, 0x98, 0x9c, 0xb8]), i,
                       bytes(_random.randrange(256) for _ in range(_random.randrange(1, 40))))
              for i in range(200)),
     b"".join(h.tunnel(1, h.packet(0x9c, i, bytes(_random.randrange(256) for _ in range(3))), i)
              for i in range(50)), None),
]


@pytest.mark.parametrize("name,client,server,names", HOSTILE_CASES,
                         ids=[case[0] for case in HOSTILE_CASES])
def test_hostile_captures_decode_to_valid_utf8(tshark, tmp_path, name, client, server, names):
    capture = Capture()
    conn = capture.connection(1000.0)
    for k in range(0, len(client), 700):
        conn.send("client", client[k:k + 700], 1000.1 + 0.01 * k)
    for k in range(0, len(server), 700):
        conn.send("server", server[k:k + 700], 1000.2 + 0.01 * k)
    conn.close(1200.0)
    pcap = tmp_path / "hostile.pcap"
    capture.write(pcap)

    def decoded(*args):
        cmd = [tshark.binary, "-r", str(pcap), "-X", "lua_script:" + tshark.script, *args]
        run = subprocess.run(cmd, capture_output=True, env=tshark.env, timeout=120)
        assert run.returncode == 0, run.stderr
        assert b"Lua" not in run.stderr, run.stderr
        try:
            return run.stdout.decode("utf-8")  # strict: one invalid byte fails
        except UnicodeDecodeError as error:
            pytest.fail("%s: %s in %r" % (" ".join(args), error,
                                          run.stdout[max(0, error.start - 80):error.end + 80]))

    layers = [p["_source"]["layers"] for p in json.loads(decoded("-T", "json"))]
    decoded("-V", "-O", "xelblink")
    decoded("-T", "fields", "-e", "_ws.col.Info", "-e", "xelblink.summary", "-e", "xelblink.name")
    decoded("-T", "pdml")
    assert "Lua Error" not in json.dumps(layers)
    if names is not None:
        shown = []

        def collect(node):
            if isinstance(node, dict):
                for key, value in node.items():
                    if key == "xelblink.name":
                        shown.append(value)
                    else:
                        collect(value)
            elif isinstance(node, list):
                for value in node:
                    collect(value)

        collect(layers)
        assert shown == names
