"""A small, independent implementation of the host link packet format.

Written from the wire description alone (not from the C++ code), so that a
misreading on either side shows up in the end-to-end tests.

Packet: type (top three bits = class), total length, sequence, checksum,
payload. Checksum: 8-bit sum of bytes 0..2 and of the payload, the payload
counting only while length - 4 (16-bit unsigned) is at most 249.
"""

import socket
import time

SYNC_PATTERN = b"CORVANE-HOST-SYNC-V1"
REPLY_PATTERN = b"XELBDEVMGR-READY-V1!"

CLASS_DAQ = 0x40
CLASS_TUNNEL = 0x60
TYPE_ACK = 0x98
TYPE_REFUSAL = 0x9C
TYPE_INIT_REPLY = 0xB8
CMD_INIT = 0x1A

CMD_OPEN = 0x70
CMD_CLOSE = 0x71
CMD_OPEN_CONTROLLER = 0x72
CMD_SESSION_QUERY = 0x73
CMD_SESSION_SWITCH = 0x74


def checksum(pkt):
    total = pkt[0] + pkt[1] + pkt[2]
    payload = (pkt[1] - 4) & 0xFFFF
    if payload <= 249:
        total += sum(pkt[4:4 + payload])
    return total & 0xFF


def packet(ptype, seq, payload):
    body = bytearray([ptype, 4 + len(payload), seq & 0xFF, 0]) + bytes(payload)
    body[3] = checksum(body)
    return bytes(body)


def init_request(seq, ptype=CLASS_DAQ):
    return packet(ptype, seq, bytes([CMD_INIT]) + SYNC_PATTERN)


def init_reply(reply_seq, request_seq):
    return packet(TYPE_INIT_REPLY, reply_seq, bytes([CMD_INIT, request_seq]) + REPLY_PATTERN)


def reply(ptype, seq, command, request_seq, status):
    return packet(ptype, seq, bytes([command, request_seq, status]))


def tunnel(handle, inner, seq=0):
    return packet(CLASS_TUNNEL, seq, handle.to_bytes(4, "little") + bytes(inner))


def controller_command(command, seq, handle=0, extra=b""):
    """An inner Controller command packet: [4] command, [5..8] handle, then extra."""
    return packet(CLASS_TUNNEL, seq, bytes([command]) + handle.to_bytes(4, "little") + extra)


def open_controller(handle, seq):
    name = b"Controller\0"
    return tunnel(handle, controller_command(CMD_OPEN, seq, handle, bytes([len(name)]) + name))


def open_child(controller, handle, name, seq):
    raw = name.encode() + b"\0"
    return tunnel(controller, controller_command(CMD_OPEN, seq, handle, bytes([len(raw)]) + raw))


def tunnelled_reply(controller, outer_seq, ptype, command, request_seq, status):
    return tunnel(controller, reply(ptype, outer_seq, command, request_seq, status), outer_seq)


def split_packets(data):
    """The whole packets at the start of data, cut by their length bytes (at
    least 4), and the bytes after the last whole one."""
    packets = []
    at = 0
    while at + 2 <= len(data) and at + max(data[at + 1], 4) <= len(data):
        n = max(data[at + 1], 4)
        packets.append(bytes(data[at:at + n]))
        at += n
    return packets, data[at:]


# Where Host connects unless told: the test suite sets its own port here.
DEFAULT_PORT = 38144


def connect(port=None, address="127.0.0.1", source=None, rcvbuf=None, timeout=10.0):
    """A TCP connection to address:port (DEFAULT_PORT unless given; IPv6 when
    the address has a colon), tried once. source: the local address to
    connect from. rcvbuf: the receive buffer in bytes, set before connecting
    so that the window the host offers is small from the start. timeout:
    seconds, for the connect and left on the socket."""
    port = DEFAULT_PORT if port is None else port
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        if rcvbuf is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if source is not None:
            sock.bind((source, 0))
        sock.settimeout(timeout)
        sock.connect((address, port))
    except OSError:
        sock.close()
        raise
    return sock


class Host:
    """One TCP connection to the program, reading whole packets."""

    recv_size = 4096  # bytes asked of each recv

    def __init__(self, port=None, timeout=10.0, sock=None):
        """Connects to 127.0.0.1:port (DEFAULT_PORT unless given), retrying
        refused connects for timeout seconds; or, given sock (from connect(),
        say), serves on that socket, already connected."""
        self.buffer = bytearray()
        if sock is not None:
            self.sock = sock
            return
        port = DEFAULT_PORT if port is None else port
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=2.0)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def read_packet(self, timeout=5.0):
        """The next packet by its length byte; None when none arrives in time."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 2 and len(self.buffer) >= max(self.buffer[1], 4):
                n = max(self.buffer[1], 4)
                pkt = bytes(self.buffer[:n])
                del self.buffer[:n]
                return pkt
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(self.recv_size)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buffer += chunk

    def read_until(self, predicate, timeout=5.0):
        """Reads packets until one satisfies predicate; returns it and the skipped ones."""
        deadline = time.monotonic() + timeout
        skipped = []
        while True:
            pkt = self.read_packet(max(0.0, deadline - time.monotonic()))
            if pkt is None:
                return None, skipped
            if predicate(pkt):
                return pkt, skipped
            skipped.append(pkt)
