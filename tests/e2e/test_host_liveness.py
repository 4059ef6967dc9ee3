"""A host that pauses keeps its connection for as long as it answers TCP; a
host whose machine vanished is dropped within about two minutes, whether or
not output was waiting for it, and the next host is served.

Slow (a minute or two each): run as their own ctest entry, labelled slow.
A vanished machine is a host on a loopback address of its own whose packets
an iptables rule drops both ways (root only; skipped otherwise)."""

import contextlib
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

import hostlink as hl
from conftest import program_binary, wait_for

CONTROLLER = 0x0A0B0C0D
DATA_TYPE = 0x44
PAUSE_S = 75          # longer than any time-out that used to cut a paused host
VANISH_BOUND_S = 150  # "about two minutes", with room for a loaded machine
WINDOW_PROBE_BOUND_S = 150  # probes of a closed window back off to 120 s apart at most
WRITE_BUFFER_BYTES = 4 * 1024 * 1024  # the program's write buffer to the host
# What the simulated device may hold undelivered of its stream data; a reply
# it makes waits behind that too (kMaxQueuedUnsolicited, device/sim/simstream.h).
DEVICE_QUEUE_BYTES = 4 * 1024 * 1024


def bridge_state(prog):
    """The bridge's own account, for a failure's message: its status (the
    write buffer, every counter) and the end of its trace."""
    env = dict(os.environ, XDG_RUNTIME_DIR=str(prog.err_path.parent))
    status = subprocess.run([program_binary(), "status", "--port", str(prog.port)],
                            capture_output=True, text=True, env=env, timeout=60)
    # The kernel's side of the host's connection: send queue, window, probes
    # and back-off, so a stall can be told from the bridge's own.
    sockets = subprocess.run(["ss", "-tnmi", "state", "all", "( sport = :%d )" % prog.port],
                             capture_output=True, text=True, timeout=60)
    return "status:\n%s%s\nsockets:\n%s\ntrace:\n%s" % (
        status.stdout, status.stderr, sockets.stdout, prog.stderr()[-3000:])


def send_buffer_limit():
    """The most our side's socket may hold unsent or unacknowledged (bytes):
    the kernel grows a send buffer up to tcp_wmem's maximum."""
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        return int(f.read().split()[2])


def queued_ahead_limit():
    """The most output that can wait for the host ahead of a reply asked for
    now: the device's undelivered stream data (the device answers behind it),
    the full write buffer, our socket's send buffer, and a receive buffer's
    worth on the host's side."""
    return DEVICE_QUEUE_BYTES + WRITE_BUFFER_BYTES + send_buffer_limit() + 256 * 1024


def read_stream(host, prog, done, most_bytes=None):
    """Reads packets until done(packets so far) holds, with at most most_bytes
    before the last; returns them. Every one must be whole: a stream data
    packet or the acknowledge. After a pause the flow resumes with the host's
    window update, or else with our side's next probe of the closed window;
    through a small receive window it moves at the pace the kernel's flow
    control sets, its probes backed off to as much as two minutes apart. So
    this waits as long as bytes keep coming, and fails when none come for
    longer than that."""
    host.sock.settimeout(1.0)
    data = bytearray(host.buffer)
    packets = []
    total = 0
    last_bytes = time.monotonic()
    while not packets or not done(packets):
        if len(data) >= 2 and len(data) >= max(data[1], 4):
            n = max(data[1], 4)
            pkt = bytes(data[:n])
            del data[:n]
            whole = pkt[3] == hl.checksum(pkt) and (
                (pkt[0] == DATA_TYPE and n == 253) or (pkt[0] == hl.TYPE_ACK and n == 7))
            assert whole, pkt.hex()
            assert most_bytes is None or total <= most_bytes, (
                "%d bytes came and not yet what was waited for\n%s" % (
                    total, bridge_state(prog)))
            packets.append(pkt)
            total += n
            continue
        try:
            chunk = host.sock.recv(65536)
        except socket.timeout:
            assert time.monotonic() - last_bytes < WINDOW_PROBE_BOUND_S, (
                "no bytes for %d s after %d packets\n%s" % (
                    WINDOW_PROBE_BOUND_S, len(packets), bridge_state(prog)))
            continue
        assert chunk, "the program closed the connection:\n" + prog.stderr()
        data += chunk
        last_bytes = time.monotonic()
    host.buffer = data
    return packets


def open_stream(host):
    host.send(hl.open_controller(CONTROLLER, seq=1))
    got, _ = host.read_until(lambda p: p[0] == hl.CLASS_TUNNEL, timeout=10.0)
    assert got == hl.tunnelled_reply(CONTROLLER, 0, hl.TYPE_ACK, hl.CMD_OPEN, 1, 0)


def serve_init(port, seq):
    host = hl.Host(sock=hl.connect(port))
    host.send(hl.init_request(seq))
    assert host.read_packet(10.0) == hl.init_reply(0, seq)
    host.close()


def test_a_paused_host_keeps_its_connection_and_meets_whole_packets(start_program):
    prog = start_program(XELBSIM_DAQ_RATE=20000, XELBSIM_DAQ_SIZE=253)
    host = hl.Host(sock=hl.connect(prog.port, rcvbuf=4096))
    open_stream(host)
    # Paused as in a debugger: the host's window closes at once and stays
    # closed, while its machine answers every probe.
    prog.wait_stderr("The host is not reading:", timeout=30.0)
    time.sleep(PAUSE_S)
    assert "Closed client socket" not in prog.stderr(), prog.stderr()

    # Reading again: whole packets only, then a command still gets its answer.
    packets = read_stream(host, prog, lambda packets: len(packets) > 100)
    assert all(p[0] == DATA_TYPE for p in packets)
    # The acknowledge is queued behind the output already waiting for the host
    # (up to the whole write buffer, and what our socket's send buffer holds),
    # which reaches the host first: read on to it, never past what can be
    # queued ahead of it.
    host.send(hl.packet(hl.CLASS_DAQ, 0x77, b"\x05"))
    packets = read_stream(host, prog, lambda packets: packets[-1][0] == hl.TYPE_ACK,
                          most_bytes=queued_ahead_limit())
    ack = packets[-1]
    assert ack == hl.reply(hl.TYPE_ACK, ack[2], 0x05, 0x77, 0), ack.hex()
    host.close()  # with the stream's bytes unread: a reset, or an orderly end
    prog.wait_stderr("Closed client socket with id")


# --- a host whose machine vanished ------------------------------------------------------


def iptables(*args):
    return subprocess.run(["iptables", "-w", *args], capture_output=True, text=True)


@contextlib.contextmanager
def vanished(address):
    """While inside: every TCP packet to or from address is dropped."""
    rules = [("INPUT", "-s", address), ("OUTPUT", "-d", address)]
    added = []
    try:
        for chain, side, addr in rules:
            result = iptables("-I", chain, side, addr, "-p", "tcp", "-j", "DROP")
            assert result.returncode == 0, result.stderr
            added.append((chain, side, addr))
        yield
    finally:
        for chain, side, addr in added:
            iptables("-D", chain, side, addr, "-p", "tcp", "-j", "DROP")


def firewall_usable():
    if os.geteuid() != 0:
        return "needs root (an iptables rule stands for the vanished machine)"
    if shutil.which("iptables") is None:
        return "iptables is not installed"
    probe = iptables("-L", "OUTPUT", "-n")
    if probe.returncode != 0:
        return "iptables cannot be used here: " + probe.stderr.strip()
    return None


NO_FIREWALL = firewall_usable()


def wait_dropped(prog, text):
    deadline = time.monotonic() + VANISH_BOUND_S
    while text not in prog.stderr():
        assert time.monotonic() < deadline, (
            "the vanished host was not dropped:\n" + prog.stderr())
        time.sleep(0.5)


@pytest.mark.skipif(NO_FIREWALL is not None, reason=str(NO_FIREWALL))
def test_a_vanished_idle_host_is_dropped_and_the_next_one_served(start_program):
    prog = start_program()
    host = hl.Host(sock=hl.connect(prog.port, source="127.77.0.1"))
    host.send(hl.init_request(1))
    assert host.read_packet() == hl.init_reply(0, 1)
    with vanished("127.77.0.1"):
        wait_dropped(prog, "Closed client socket")
        host.close()
    serve_init(prog.port, 2)


@pytest.mark.skipif(NO_FIREWALL is not None, reason=str(NO_FIREWALL))
def test_a_vanished_host_with_output_waiting_is_dropped_and_the_next_one_served(start_program):
    prog = start_program(XELBSIM_DAQ_RATE=2000, XELBSIM_DAQ_SIZE=16)
    host = hl.Host(sock=hl.connect(prog.port, source="127.77.0.2"))
    open_stream(host)
    for _ in range(50):  # the host reads: its window is open when it goes
        pkt = host.read_packet()
        assert pkt is not None and pkt[0] == DATA_TYPE
    with vanished("127.77.0.2"):
        wait_dropped(prog, "stopped answering while output waited for it: dropped.")
        host.close()
    serve_init(prog.port, 2)


class RefusedPeers:
    """While inside: a peer the program refuses (127.0.0.1, not in its
    --allow list) connects every every_s seconds, each one waking the
    program's receive thread."""

    def __init__(self, port, every_s):
        self.port = port
        self.every_s = every_s
        self.connected = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop.wait(self.every_s):
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2.0):
                    self.connected += 1
            except OSError:
                pass

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


@pytest.mark.skipif(NO_FIREWALL is not None, reason=str(NO_FIREWALL))
def test_a_vanished_host_is_dropped_while_refused_peers_keep_connecting(start_program):
    """The program looks at the served host on its own schedule: refused
    peers connecting more often than it looks (every 2 s while output waits)
    must not put the look off for as long as they keep coming."""
    served = "127.77.0.3"
    prog = start_program(args=["--allow", served], XELBSIM_DAQ_RATE=20000,
                         XELBSIM_DAQ_SIZE=253)
    host = hl.Host(sock=hl.connect(prog.port, source=served, rcvbuf=4096))
    open_stream(host)
    # The host reads nothing: its window is closed and output waits for it.
    prog.wait_stderr("The host is not reading:", timeout=30.0)
    with RefusedPeers(prog.port, every_s=0.5) as peers:
        # Refusals under way for longer than a look interval before the host
        # vanishes: a look they put off would not come while they go on.
        wait_for(lambda: peers.connected >= 5, "five refused peers", timeout=60.0)
        with vanished(served):
            wait_dropped(prog, "stopped answering while output waited for it: dropped.")
            host.close()
        refused = peers.connected
    assert refused > 5, "the refused peers did not keep connecting"
    assert "Refused host 127.0.0.1:" in prog.stderr(), prog.stderr()
