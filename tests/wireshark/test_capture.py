"""The program's own capture (--capture FILE, --capture -): a scripted session
with the real program on the simulated device, read back with tshark and the
dissector. The host link must carry exactly the bytes the test host sent and
received; the device side must show the DAQX stream's and a child's opens,
writes, reads and closes with the bytes that crossed them."""

import json
import struct
import subprocess
import threading
import time

from hostlink import (CLASS_DAQ, Host, connect, init_request, open_child, open_controller, packet,
                      reply, tunnel)

SERIAL = "Serial SIM 1"
DAQ_COMMAND = packet(CLASS_DAQ, 2, bytes([0x05, 0x11, 0x22, 0x33]))
ECHO = b"hello, device"
CHILD_HANDLE = 2


def tee_into_reader(source, copy, reader):
    """Copies what source gives into the file copy and into reader's standard
    input (closed at source's end), and collects reader's output lines, on
    two threads already started. Returns (threads, lines)."""
    lines = []

    def pump():
        with open(copy, "wb") as out:
            while True:
                chunk = source.read1(65536)
                if not chunk:
                    break
                out.write(chunk)
                out.flush()
                reader.stdin.write(chunk)
                reader.stdin.flush()
        reader.stdin.close()

    def collect():
        for line in reader.stdout:
            lines.append(line.decode(errors="replace"))

    threads = [threading.Thread(target=pump), threading.Thread(target=collect)]
    for thread in threads:
        thread.start()
    return threads, lines


def run_session():
    """INIT, the Controller (which opens the DAQX stream), a DAQX packet, a
    serial child opened and echoed; the host leaves. Returns (sent, received)
    as lists of packets."""
    host = Host()
    sent, received = [], []

    def exchange(pkt, want):
        host.send(pkt)
        sent.append(pkt)
        reply = host.read_packet(timeout=10.0)
        assert reply is not None, "no answer to %s" % pkt.hex()
        assert want(reply), "unexpected answer %s to %s" % (reply.hex(), pkt.hex())
        received.append(reply)

    exchange(init_request(0), lambda r: r[0] == 0xB8)
    exchange(open_controller(1, 1), lambda r: r[0] == 0x60 and r[8] == 0x98)
    exchange(DAQ_COMMAND, lambda r: r[0] == 0x98 and r[5] == 2)
    exchange(open_child(1, CHILD_HANDLE, SERIAL, 3), lambda r: r[0] == 0x60 and r[8] == 0x98)
    exchange(tunnel(CHILD_HANDLE, ECHO, 4), lambda r: r[8:] == ECHO)
    host.close()
    return sent, received


def follow_tcp(tshark, pcap):
    """The bytes each side of TCP stream 0 sent: (client, server)."""
    out = tshark.run(pcap, "-q", "-z", "follow,tcp,raw,0")
    client, server = bytearray(), bytearray()
    body = out.split("Node 1:", 1)[1].split("\n", 1)[1]
    for line in body.splitlines():
        if line.startswith("="):
            break
        if line.startswith("\t"):
            server += bytes.fromhex(line.strip())
        elif line.strip():
            client += bytes.fromhex(line.strip())
    return bytes(client), bytes(server)


def as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


def decoded(tshark, pcap, port):
    """(host PDUs, device events) in capture order. A host PDU is
    (direction, type); a device event is a dict of its fields, with the
    types of the host link packets decoded inside it."""
    packets = json.loads(tshark.run(pcap, "-T", "json", "--no-duplicate-keys",
                                    "-d", "tcp.port==%d,xelblink" % port))
    host, device = [], []
    for packet_ in packets:
        layers = packet_["_source"]["layers"]
        text = json.dumps(layers)
        assert "Lua Error" not in text, text
        for pdu in as_list(layers.get("xelblink")):
            host.append((pdu["xelblink.direction"], int(pdu["xelblink.type"], 16)))
        dev = layers.get("xelbdev")
        if dev:
            raw = dev.get("xelbdev.bytes", "")
            device.append({
                "event": int(dev["xelbdev.event"]),
                "kind": int(dev["xelbdev.kind"]),
                "status": int(dev["xelbdev.status"]),
                "stream": int(dev["xelbdev.stream"]),
                "type": int(dev["xelbdev.device_type"]),
                "name": dev.get("xelbdev.name"),
                "bytes": bytes.fromhex(raw.replace(":", "")),
                "packets": [int(p["xelblink.type"], 16) for p in as_list(dev.get("xelblink"))],
            })
    return host, device


OPEN, CLOSE, WRITE, READ = 1, 2, 3, 4
DAQX, CHILD = 1, 2


def check_capture(tshark, pcap, port, sent, received):
    # The host link: every byte each way, reassembled by tshark's TCP.
    client, server = follow_tcp(tshark, pcap)
    assert client == b"".join(sent)
    assert server == b"".join(received)

    host, device = decoded(tshark, pcap, port)
    assert [t for d, t in host if d == "host to system"] == [p[0] for p in sent]
    assert [t for d, t in host if d == "system to host"] == [p[0] for p in received]

    daqx = [e for e in device if e["kind"] == DAQX]
    child = [e for e in device if e["kind"] == CHILD]
    assert all(e["status"] == 0 for e in device), device
    # DAQX: opened by the Controller, the host's packet written unchanged, the
    # device's acknowledgement read and passed to the host unchanged.
    assert daqx[0]["event"] == OPEN and daqx[0]["type"] == 10 and daqx[0]["name"] == "DAQX SIM 1"
    stream = daqx[0]["stream"]
    assert all(e["stream"] == stream for e in daqx)
    writes = [e for e in daqx if e["event"] == WRITE]
    assert [e["bytes"] for e in writes] == [DAQ_COMMAND]
    assert writes[0]["packets"] == [CLASS_DAQ]
    reads = [e for e in daqx if e["event"] == READ]
    assert b"".join(e["bytes"] for e in reads) == received[2]
    assert [t for e in reads for t in e["packets"]] == [0x98]
    assert daqx[-1]["event"] == CLOSE  # at the latest when the program stops
    # The child: opened by name and type, the host's bytes written, the echo read.
    assert [e["event"] for e in child] == [OPEN, WRITE, READ, CLOSE]
    assert child[0]["type"] == 8 and child[0]["name"] == SERIAL
    assert len({e["stream"] for e in child}) == 1 and child[0]["stream"] != stream
    assert child[1]["bytes"] == ECHO and child[2]["bytes"] == ECHO


def test_capture_to_a_file_shows_both_sides(start_program, tshark, tmp_path):
    pcap = tmp_path / "both.pcap"
    prog = start_program(args=["--capture", str(pcap)])
    sent, received = run_session()
    prog.wait_stderr("Closed client socket")
    assert prog.stop() == 0
    assert "Capturing both sides to %s." % pcap in prog.stderr()
    assert "The capture dropped" not in prog.stderr()
    check_capture(tshark, pcap, prog.port, sent, received)


def test_capture_to_standard_output_is_read_live(start_program, tshark, tmp_path):
    prog = start_program(args=["--capture", "-"], stdout=subprocess.PIPE)
    # tshark reads the pipe as the program writes it; a copy of the stream
    # is kept for the full check afterwards.
    copy = tmp_path / "live.pcap"
    reader = subprocess.Popen(
        [tshark.binary, "-r", "-", "-l", "-X", "lua_script:" + tshark.script,
         "-d", "tcp.port==%d,xelblink" % prog.port, "-T", "fields", "-e", "_ws.col.Info"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=tshark.env)
    threads, lines = tee_into_reader(prog.proc.stdout, copy, reader)
    try:
        sent, received = run_session()
        # Live: the child's echo is decoded while the program still runs.
        deadline = time.monotonic() + 30
        while not any("DEV read child" in line for line in lines):
            assert time.monotonic() < deadline, "not seen live:\n" + "".join(lines)
            assert prog.proc.poll() is None
            time.sleep(0.05)
    finally:
        code = prog.stop()
        for thread in threads:
            thread.join(60)
        reader.wait(60)
    assert code == 0
    assert reader.returncode == 0, reader.stderr.read().decode()
    assert any("INITREPLY" in line for line in lines), "".join(lines)
    check_capture(tshark, copy, prog.port, sent, received)


# ---- The device side's dissection, on datagrams made here ------------------

def device_datagram(event, kind, stream, device_type, data, status=0, to_device=True):
    """A raw IPv4/UDP frame as the program writes it (checksums left 0:
    tshark does not check them by default)."""
    payload = struct.pack("<BBBBIi", 1, event, kind, status, stream, device_type) + data
    bridge, library = bytes([127, 88, 0, 1]), bytes([127, 88, 0, 2])
    src, dst = (bridge, library) if to_device else (library, bridge)
    udp = struct.pack("!HHHH", 38145, 38145, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0x4000, 64, 17, 0, src, dst)
    return ip + udp


def write_raw_pcap(path, frames):
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for i, frame in enumerate(frames):
            out.write(struct.pack("<IIII", 1000 + i, 0, len(frame), len(frame)))
            out.write(frame)


def test_dissector_device_side_cases(tshark, tmp_path):
    ack = reply(0x98, 0, 0x05, 2, 0)
    data = packet(0x44, 1, bytes([0x30, 1, 2, 3]))
    rows = [
        # (frame, words expected in the Info column)
        (device_datagram(OPEN, CHILD, 0, 8, b"Serial SIM 1", status=1),
         ["DEV open child stream=0 type=8 REFUSED", 'name="Serial SIM 1"']),
        (device_datagram(WRITE, DAQX, 77, 10, DAQ_COMMAND, status=1),
         ["DEV write DAQX stream=77 type=10 REFUSED (8 bytes) -> DAQ type=0x40 len=8"]),
        # A read that holds a whole packet and the start of the next.
        (device_datagram(READ, DAQX, 77, 10, ack + data[:3], to_device=False),
         ["DEV read DAQX stream=77 type=10 (10 bytes) <- REPLY type=0x98 len=7 seq=0 sum=ok",
          "| PART(3 bytes)=" + data[:3].hex()]),
        (device_datagram(READ, CHILD, 300, 3, bytes([0x81, 0, 0, 0, 0, 0, 0, 7]),
                         to_device=False),
         ["DEV read child stream=300 type=3 data(8)=8100000000000007"]),
        (device_datagram(CLOSE, CHILD, 300, 3, b""), ["DEV close child stream=300 type=3"]),
    ]
    pcap = tmp_path / "device.pcap"
    write_raw_pcap(pcap, [frame for frame, _ in rows])
    infos = tshark.run(pcap, "-T", "fields", "-e", "_ws.col.Info").splitlines()
    assert len(infos) == len(rows)
    for info, (_, words) in zip(infos, rows):
        for word in words:
            assert word in info, (word, info)
    assert "Lua Error" not in tshark.run(pcap, "-V")


def test_a_reader_that_leaves_stops_the_capture_not_the_bridge(start_program):
    prog = start_program(args=["--capture", "-"], stdout=subprocess.PIPE)
    prog.proc.stdout.close()  # the reader of standard output goes away
    # The bridge serves hosts as before; the capture ends with one line.
    for _ in range(2):
        sent, received = run_session()
        assert len(received) == len(sent)
    prog.wait_stderr("The capture to standard output stopped: ", timeout=30)
    assert prog.stderr().count("The capture to standard output stopped") == 1


def test_a_host_over_ipv6_is_recorded_as_ipv6_frames(start_program, tshark, tmp_path):
    pcap = tmp_path / "six.pcap"
    prog = start_program(args=["--listen", "::1", "--capture", str(pcap)])
    host = Host(sock=connect(prog.port, address="::1"))
    sent, received = [], []
    for pkt, want in ((init_request(0), lambda r: r[0] == 0xB8),
                      (open_controller(1, 1), lambda r: r[0] == 0x60 and r[8] == 0x98),
                      (DAQ_COMMAND, lambda r: r[0] == 0x98 and r[5] == 2)):
        host.send(pkt)
        sent.append(pkt)
        answer = host.read_packet(timeout=10.0)
        assert answer is not None and want(answer), answer
        received.append(answer)
    host.close()
    prog.wait_stderr("Closed client socket")
    assert prog.stop() == 0
    assert "IPv4 hosts only" not in prog.stderr()
    # Every segment of the host link is IPv6 between the host's and the
    # bridge's real ends, and its checksum is right.
    rows = tshark.run(pcap, "-o", "tcp.check_checksum:TRUE", "-Y", "tcp",
                      "-T", "fields", "-E", "separator=/t", "-e", "ipv6.version", "-e", "ipv6.src",
                      "-e", "ipv6.dst", "-e", "tcp.checksum.status").splitlines()
    assert len(rows) >= 3 + len(sent) + len(received) + 3, rows
    for row in rows:
        version, source, destination, checksum = row.split("\t")
        assert version == "6" and source == "::1" and destination == "::1", row
        assert checksum == "1", "checksum not good: " + row
    client, server = follow_tcp(tshark, pcap)
    assert client == b"".join(sent)
    assert server == b"".join(received)
    pdus, device = decoded(tshark, pcap, prog.port)
    assert [t for d, t in pdus if d == "host to system"] == [p[0] for p in sent]
    assert [t for d, t in pdus if d == "system to host"] == [p[0] for p in received]
    assert any(e["event"] == WRITE and e["bytes"] == DAQ_COMMAND for e in device), device
