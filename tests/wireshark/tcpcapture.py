"""Writes a pcap file of TCP connections from the bytes each side sent.

No capture privileges are needed: every segment gets made-up Ethernet, IPv4
and TCP headers with correct lengths, checksums and sequence/acknowledgement
numbers, so a reader reassembles the streams as it would a real capture.
"""

import socket
import struct

MSS = 1448  # payload bytes per segment at most; longer sends are cut here

FIN, SYN, PSH, ACK = 0x01, 0x02, 0x08, 0x10


def _ones_complement_sum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def _checksum(data):
    return ~_ones_complement_sum(data) & 0xFFFF


class Capture:
    """Frames in time order, written as a classic pcap (Ethernet link type)."""

    def __init__(self):
        self.frames = []  # (seconds, frame bytes)
        self.next_client_port = 50000

    def connection(self, start_time, server_port=38144,
                   client_ip="10.0.0.1", server_ip="10.0.0.2"):
        conn = Connection(self, start_time, client_ip, self.next_client_port, server_ip, server_port)
        self.next_client_port += 1
        return conn

    def write(self, path):
        with open(path, "wb") as out:
            out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
            for seconds, frame in sorted(self.frames, key=lambda f: f[0]):
                sec = int(seconds)
                usec = int(round((seconds - sec) * 1e6))
                if usec >= 1000000:
                    sec, usec = sec + 1, usec - 1000000
                out.write(struct.pack("<IIII", sec, usec, len(frame), len(frame)))
                out.write(frame)


class Connection:
    """One TCP connection: the handshake on creation, then one segment per send."""

    def __init__(self, capture, start_time, client_ip, client_port, server_ip, server_port):
        self.capture = capture
        self.ends = {
            "client": [socket.inet_aton(client_ip), client_port, 1000],
            "server": [socket.inet_aton(server_ip), server_port, 5000],
        }
        self.ip_id = 1
        self.last_time = start_time
        self._segment("client", b"", SYN, start_time)
        self._segment("server", b"", SYN | ACK, start_time)
        self._segment("client", b"", ACK, start_time)

    def send(self, side, data, when):
        """side 'client' or 'server' sent data at time when (seconds)."""
        for i in range(0, len(data), MSS):
            self._segment(side, data[i:i + MSS], PSH | ACK, when)

    def close(self, when):
        self._segment("client", b"", FIN | ACK, when)
        self._segment("server", b"", FIN | ACK, when)
        self._segment("client", b"", ACK, when)

    def _segment(self, side, payload, flags, when):
        # Frames keep their order even when two sends share a time stamp.
        when = max(when, self.last_time + 1e-6)
        self.last_time = when
        other = "server" if side == "client" else "client"
        src_ip, src_port, seq = self.ends[side]
        dst_ip, dst_port, peer_seq = self.ends[other]
        ack = peer_seq if flags & ACK else 0
        tcp = struct.pack("!HHIIBBHHH", src_port, dst_port, seq, ack, 5 << 4, flags, 65535, 0, 0)
        pseudo = src_ip + dst_ip + struct.pack("!BBH", 0, 6, len(tcp) + len(payload))
        tcp = tcp[:16] + struct.pack("!H", _checksum(pseudo + tcp + payload)) + tcp[18:]
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), self.ip_id,
                         0x4000, 64, 6, 0, src_ip, dst_ip)
        ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
        self.ip_id += 1
        mac = {"client": b"\x02\x00\x00\x00\x00\x01", "server": b"\x02\x00\x00\x00\x00\x02"}
        ethernet = mac[other] + mac[side] + b"\x08\x00"
        self.capture.frames.append((when, ethernet + ip + tcp + payload))
        consumed = len(payload) + (1 if flags & (SYN | FIN) else 0)
        self.ends[side][2] = (seq + consumed) & 0xFFFFFFFF
