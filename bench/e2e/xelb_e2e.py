#!/usr/bin/python3
"""End-to-end benchmark: the real xelbdevmgrx, headless, on the simulated
device library, driven over loopback TCP by hosts written here, each figure
next to socat doing the same job in the same run.

Prints one table and writes the same figures as JSON. Every run binds only
loopback (the program itself listens on port 38144 of every local IPv4
address; socat, the yardstick, listens on free ports of 127.0.0.1), every
loop is bounded by a count or a deadline, and the program is stopped with
SIGTERM at the end of each run.

Sections:
  init     INIT round trip with the DAQX stream closed; socat echoing as much
  tunnel   a serial child echoing small blocks: round trips and throughput;
           socat echoing blocks of the same size
  h2d      host -> DAQX, unpaced: MB/s, lost, CPU per MB, VmHWM; socat
           relaying the same stream unpaced and at the program's rate
  d2h      DAQX -> host with a reading host: MB/s, lost, cut, CPU per MB;
           socat relaying a stream of the same rate
  replay   a recorded DAQX stream replayed at speed 0 (XELBSIM_REPLAY) -> a
           reading host: MB/s, lost
  stall    DAQX -> host with a host that stops reading for a while: cut, and
           the drops the program traces
  delays   DAQX -> host at the target rate with a busy loop on every core:
           the longest scheduling delays the program's queues must cover
  idle     wake-ups per second and CPU with no host and with a silent host;
           start-up time
  replies  a DAQ command's acknowledge right behind other output: after a
           burst of ten serial-child packets (socat echoing a block of the
           burst's size), and while the DAQX stream runs at 2000 packets/s

Standard library only (Debian python3); socat from Debian for the yardstick.
"""

import argparse
import datetime
import json
import os
import platform
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

PORT = 38144

# Targets the figures are held against.
INIT_P50_OF_SOCAT = 1.5             # INIT round trip p50, times socat's echo
INIT_P99_MS = 1.0
ECHO_P50_OF_SOCAT = 2.0             # serial-child echo p50, times socat's echo
REPLAY_MBPS = 25.0                  # MB/s: a replayed DAQX stream at speed 0 -> host
THROUGHPUT_MBPS = 20.0              # MB/s: DAQX -> host offered
H2D_MBPS = 50.0                     # MB/s: host -> DAQX, 64-byte packets, unpaced
THROUGHPUT_253_MBPS = 40.0          # MB/s: host -> DAQX, 253-byte packets
CPU_PER_MB_OF_SOCAT = 8.0           # host -> DAQX CPU per MB, times socat's relaying unpaced
H2D_VMHWM_MB = 16.0                 # VmHWM after the unpaced host -> DAQX stream
D2H_TARGET_RUNS = 5                 # DAQX -> host at the target rate: runs, each with 0 lost
IDLE_WAKEUPS_PER_S = 1.0
REPLY_BEHIND_P50_MS = 1.0           # a command's acknowledge behind other output
REPLY_BEHIND_P99_MS = 5.0
IDLE_CPU_PCT = 0.02
PEAK_RSS_MB = 40.0

# How the round trips are paced: a pause drawn uniformly from 0 to this
# before each request, so each meets a program that has gone back to waiting.
THINK_S = 0.004

# The wire facts the drivers rely on (the simulated DAQX endpoint's data
# packets and the bridge's drop trace).
TYPE_SIM_DATA = 0x44
SIM_DATA_CODE = 0x30
DROP_TRACE = re.compile(r"The host is not reading: (\d+) packets? for it (?:was|were) dropped whole\.")

# ---------------------------------------------------------------------------
# The host link wire format: the end-to-end tests' independent host
# implementation (stdlib only), plus what only the benchmark needs.

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import hostlink  # noqa: E402
from hostlink import (  # noqa: E402
    CLASS_DAQ, CLASS_TUNNEL, CMD_OPEN_CONTROLLER, REPLY_PATTERN,
    TYPE_ACK, TYPE_INIT_REPLY, TYPE_REFUSAL, checksum, controller_command, init_request, open_child,
    packet, tunnel)

KNOWN_TYPES = {TYPE_ACK, TYPE_REFUSAL, TYPE_INIT_REPLY, TYPE_SIM_DATA, CLASS_TUNNEL}


def open_controller(handle, seq, with_stream):
    """0x72: (re)open the Controller, and the DAQX stream when asked."""
    inner = controller_command(CMD_OPEN_CONTROLLER, seq, handle, bytes([1 if with_stream else 0]))
    return tunnel(handle, inner)


_FILLS = {}


def daq_packet(number, length):
    """A class-0x40 packet of the given length whose command and sequence
    bytes carry the low 16 bits of number (the simulated device echoes both
    in its acknowledge). The fill is lower-case, so never part of an INIT."""
    key = (number % 26, length)
    fill = _FILLS.get(key)
    if fill is None:
        fill = _FILLS[key] = bytes(0x61 + (number + i) % 26 for i in range(length - 5))
    return packet(CLASS_DAQ, number & 0xFF, bytes([(number >> 8) & 0xFF]) + fill)


def ack_of(reply_seq, number):
    """The simulated device's acknowledge of daq_packet(number, ...)."""
    return packet(TYPE_ACK, reply_seq, bytes([(number >> 8) & 0xFF, number & 0xFF, 0]))


class StreamCounter:
    """Cuts the byte stream to the host into packets by their length byte and
    counts what matters, fast enough for tens of MB/s in Python.

    A packet of an unknown type, a length below 4 or a wrong checksum is a
    cut: counted, and the parser slides on by one byte. Acknowledges of
    numbered host packets (daq_packet) are counted by the 16-bit number they
    echo; the simulated device's data packets by their sample number, whose
    gaps are lost packets.

    When the expected acknowledge stream is known in advance (expect_acks),
    arriving bytes are compared with it in one step; the first difference
    falls back to packet by packet."""

    def __init__(self):
        self.buffer = bytearray()
        self.cut = 0
        self.acknowledged = 0       # distinct acknowledged host packets
        self.last_ack = None        # last acknowledged number, unwrapped
        self.reordered = 0
        self.samples = 0            # data packets
        self.first_sample = None
        self.last_sample = None
        self.gaps = 0               # samples missing between two received ones
        self.backwards = 0          # data packets whose sample does not go up
        self.others = 0             # other valid packets
        self.expected = None
        self.expected_at = 0

    def expect_acks(self, expected, first_number):
        """expected: the acknowledges of the host packets numbered from
        first_number on, concatenated."""
        self.expected = expected
        self.expected_at = 0
        self.expected_first = first_number

    def feed(self, chunk):
        if self.expected is not None:
            data = bytes(self.buffer) + chunk if self.buffer else chunk
            whole = len(data) - len(data) % 7
            end = self.expected_at + whole
            if self.expected[self.expected_at:end] == data[:whole]:
                self.expected_at = end
                if end:
                    self.acknowledged = end // 7
                    self.last_ack = self.expected_first + end // 7 - 1
                self.buffer = bytearray(data[whole:])
                return
            self.expected = None    # a difference: count packet by packet
            self.buffer = bytearray(data)
        else:
            self.buffer += chunk
        self._parse()

    def _parse(self):
        buf = self.buffer
        n = len(buf)
        pos = 0
        adler = zlib.adler32
        view = memoryview(buf)
        try:
            while n - pos >= 2:
                ptype = buf[pos]
                length = buf[pos + 1]
                if ptype not in KNOWN_TYPES or length < 4:
                    self.cut += 1
                    pos += 1
                    continue
                if n - pos < length:
                    break
                # The checksum is the 8-bit sum of every other byte of a packet
                # of at most 253 bytes; adler32's low half is 1 + the byte sum
                # (below its modulus for 253 bytes).
                total = (adler(view[pos:pos + length]) & 0xFFFF) - 1
                if length > 253 or (total - 2 * buf[pos + 3]) & 0xFF:
                    if length > 253 and checksum(bytes(buf[pos:pos + length])) == buf[pos + 3]:
                        self.others += 1
                        pos += length
                        continue
                    self.cut += 1
                    pos += 1
                    continue
                if ptype == TYPE_SIM_DATA and length >= 9:
                    self._sample(int.from_bytes(buf[pos + 5:pos + 9], "little"))
                elif ptype == TYPE_ACK and length == 7:
                    self._ack((buf[pos + 4] << 8) | buf[pos + 5])
                else:
                    self.others += 1
                pos += length
        finally:
            view.release()
        del buf[:pos]

    def _sample(self, sample):
        self.samples += 1
        if self.last_sample is None:
            self.first_sample = self.last_sample = sample
        elif sample > self.last_sample:
            self.gaps += sample - self.last_sample - 1
            self.last_sample = sample
        else:
            self.backwards += 1

    def _ack(self, low):
        if self.last_ack is None:
            self.last_ack = low
            self.acknowledged += 1
            return
        step = (low - self.last_ack) & 0xFFFF
        if step == 0 or step >= 0x8000:
            self.reordered += 1
            return
        self.last_ack += step
        self.acknowledged += 1


# ---------------------------------------------------------------------------
# Processes, sockets and /proc.


class BenchError(Exception):
    pass


def listening_inodes(port):
    """Inodes of the IPv4 and IPv6 sockets listening on the port."""
    want = ":%04X" % port
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    if fields[1].endswith(want) and fields[3] == "0A":
                        inodes.add(fields[9])
        except OSError:
            pass
    return inodes


def socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


# Seconds to wait for a busy port before giving up (--port-wait); 0 fails
# at once.
PORT_WAIT_S = 0.0


def check_port_free():
    deadline = time.monotonic() + PORT_WAIT_S
    while listening_inodes(PORT):
        if time.monotonic() >= deadline:
            raise BenchError("port %d is busy: another program listens on it (a test run?). "
                             "Run the benchmark when nothing else uses the port." % PORT)
        time.sleep(0.5)
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("0.0.0.0", PORT))
    except OSError as error:
        raise BenchError("port %d is busy: %s" % (PORT, error))
    finally:
        probe.close()


def cpu_seconds(pid, field=0):
    """CPU time of every live thread of pid, from schedstat (nanoseconds);
    field 1: the time they were ready to run but waited for a CPU."""
    total = 0
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    total += int(f.read().split()[field])
            except (OSError, ValueError, IndexError):
                pass
    except OSError:
        pass
    return total / 1e9


def status_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class StdoutReader(threading.Thread):
    """Drains the program's standard output (its protocol dumps) from a pipe,
    as a terminal or the journal would: the program's writes never wait on a
    disk. Keeps the first 64 kB and counts every dump by its label."""

    KEEP = 65536

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.head = []
        self.kept = 0
        self.labels = {}

    def run(self):
        for raw in self.pipe:
            line = raw.decode("latin-1")
            if self.kept < self.KEEP:
                self.head.append(line)
                self.kept += len(line)
            if line.startswith("Input from Host - "):
                label = line[len("Input from Host - "):].split(":", 1)[0]
                self.labels[label] = self.labels.get(label, 0) + 1

    def dumps(self, label):
        return self.labels.get(label, 0)


class PortTaken(BenchError):
    pass


def Program(binary, workdir, env=None, label="run"):
    """Starts the program; when another program takes the port in the
    moment between the check and the start, tries again while --port-wait
    allows."""
    deadline = time.monotonic() + PORT_WAIT_S
    while True:
        try:
            return ProgramRun(binary, workdir, env, label)
        except PortTaken:
            if time.monotonic() >= deadline:
                raise
            time.sleep(1.0)


class ProgramRun:
    """The program, headless, with its own single-instance guard folder."""

    def __init__(self, binary, workdir, env=None, label="run"):
        check_port_free()
        self.workdir = tempfile.mkdtemp(prefix=label + "-", dir=workdir)
        self.err_path = os.path.join(self.workdir, "stderr.txt")
        full_env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            full_env.pop(name, None)
        for name in [n for n in full_env if n.startswith("XELBSIM_")]:
            full_env.pop(name)
        full_env["XDG_RUNTIME_DIR"] = self.workdir
        full_env.update({k: str(v) for k, v in (env or {}).items()})
        started = time.monotonic()
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=err,
                                         stdin=subprocess.DEVNULL, env=full_env)
        self.output = StdoutReader(self.proc.stdout)
        self.output.start()
        deadline = started + 20
        while True:
            listeners = listening_inodes(PORT)
            if listeners & socket_inodes(self.proc.pid):
                break
            if self.proc.poll() is not None:
                if listening_inodes(PORT):
                    raise PortTaken("port %d was taken by another program" % PORT)
                raise BenchError("the program ended at start-up:\n" + self.stderr()[-2000:])
            if listeners and not listeners & socket_inodes(self.proc.pid):
                # Someone else's socket took the port between the check and now.
                self.stop()
                raise PortTaken("port %d was taken by another program" % PORT)
            if time.monotonic() > deadline:
                self.stop()
                raise BenchError("the program does not listen after 20 s:\n" + self.stderr()[-2000:])
            time.sleep(0.001)
        self.listen_after_s = time.monotonic() - started

    @property
    def pid(self):
        return self.proc.pid

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def cpu_wait(self):
        return cpu_seconds(self.proc.pid, 1)

    def peak_rss_kb(self):
        return status_kb(self.proc.pid, "VmHWM")

    def stdout_head(self):
        return "".join(self.output.head)

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def stop(self, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise BenchError("the program did not end on SIGTERM")
        self.output.join(5)
        return self.proc.returncode


class Host(hostlink.Host):
    """One TCP connection to the program (TCP_NODELAY on the host's side, so
    only the program's own sending is measured)."""

    recv_size = 65536

    def __init__(self, port=PORT, timeout=10.0, receive_buffer=None):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                if receive_buffer:
                    self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
                self.sock.settimeout(2.0)
                self.sock.connect(("127.0.0.1", port))
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = bytearray()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def read_until(self, predicate, timeout=5.0):
        """The first packet that satisfies predicate (the others are dropped); None on time-out."""
        return super().read_until(predicate, timeout)[0]


def open_controller_session(host, with_stream, handle=0x0C0C0C0C):
    host.send(open_controller(handle, 0x21, with_stream))
    reply = host.read_until(lambda p: p[0] == CLASS_TUNNEL and len(p) >= 15
                            and p[4:8] == handle.to_bytes(4, "little"), timeout=10)
    if reply is None or reply[8] != TYPE_ACK:
        raise BenchError("the Controller did not acknowledge its open (DAQX stream %s)"
                         % ("wanted" if with_stream else "not wanted"))
    return handle


def percentile(values, p):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, int(-(-p * len(ordered) // 100)))
    return ordered[min(rank, len(ordered)) - 1]


def ms(seconds):
    return round(seconds * 1000.0, 3)


def latency(times):
    return {"count": len(times), "p50_ms": ms(percentile(times, 50)),
            "p99_ms": ms(percentile(times, 99)), "max_ms": ms(max(times))}


def drops_traced(stderr_text):
    """Packets the program says it dropped whole, and the lines that said so."""
    counts = [int(n) for n in DROP_TRACE.findall(stderr_text)]
    return sum(counts), len(counts)


class Reader(threading.Thread):
    """Reads a socket into a StreamCounter until told to stop, noting when
    bytes arrived; reading pauses while `paused` is set."""

    def __init__(self, sock, counter):
        super().__init__(daemon=True)
        # Its own descriptor, so that its short time-out is not the sender's.
        self.sock = sock.dup()
        self.counter = counter
        self.stop_flag = threading.Event()
        self.paused = threading.Event()
        self.bytes_in = []      # (arrival, byte count, samples so far) of every read
        self.last_arrival = time.monotonic()
        self.closed = False

    def run(self):
        sock = self.sock
        sock.settimeout(0.05)
        while not self.stop_flag.is_set():
            if self.paused.is_set():
                time.sleep(0.01)
                continue
            try:
                chunk = sock.recv(262144)
            except socket.timeout:
                continue
            except OSError:
                self.closed = True
                break
            if not chunk:
                self.closed = True
                break
            now = time.monotonic()
            self.last_arrival = now
            self.counter.feed(chunk)
            self.bytes_in.append((now, len(chunk), self.counter.samples))

    def finish(self, quiet_s=0.5, limit_s=15.0):
        """Waits until nothing has arrived for quiet_s (at most limit_s),
        then stops reading."""
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline and time.monotonic() - self.last_arrival < quiet_s:
            time.sleep(0.02)
        self.stop()

    def stop(self):
        self.stop_flag.set()
        self.join(5)
        self.sock.close()

    def bytes_between(self, start, end):
        return sum(n for t, n, _ in self.bytes_in if start <= t < end)


# ---------------------------------------------------------------------------
# socat, the yardstick: an echo for round trips, a relay for streams.


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def socat_binary():
    socat = shutil.which("socat")
    if socat is None:
        raise BenchError("socat is not installed (scripts/install-deps.sh installs it)")
    return socat


def connect_to(port, proc, what):
    deadline = time.monotonic() + 10
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=2.0)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return sock
        except OSError:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise BenchError("%s does not listen" % what)
            time.sleep(0.01)


def socat_echo_round_trips(sizes, count, seed):
    """Round trips through `socat TCP-LISTEN PIPE` (it sends back what it
    reads), blocks of each size, paced like the program's: {size: times}."""
    socat = socat_binary()
    port = free_port()
    proc = subprocess.Popen([socat, "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port, "PIPE"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    chance = random.Random(seed)
    results = {}
    try:
        sock = connect_to(port, proc, "socat")
        sock.settimeout(5.0)
        for size in sizes:
            block = bytes((i * 7) & 0xFF for i in range(size))
            times = []
            for _ in range(count):
                time.sleep(chance.uniform(0.0, THINK_S))
                started = time.perf_counter()
                sock.sendall(block)
                got = 0
                while got < size:
                    chunk = sock.recv(size - got)
                    if not chunk:
                        raise BenchError("socat closed the echo")
                    got += len(chunk)
                times.append(time.perf_counter() - started)
            results[size] = times
        sock.close()
    finally:
        if proc.poll() is None:
            proc.terminate()
        proc.wait()
    return results


def paced_send(sock, stream, rate_bps, chunk_bytes):
    """Sends stream, paced to rate_bps (None: as fast as TCP takes it), in
    pieces of whole packets. Returns (seconds, bytes sent)."""
    started = time.monotonic()
    view = memoryview(stream)
    if rate_bps is None:
        sock.sendall(view)
        return time.monotonic() - started, len(stream)
    sent = 0
    total = len(stream)
    while sent < total:
        due = int((time.monotonic() - started) * rate_bps)
        due -= due % chunk_bytes
        if due > sent:
            end = min(due, total)
            sock.sendall(view[sent:end])
            sent = end
        else:
            time.sleep(0.001)
    return time.monotonic() - started, sent


def socat_relay(stream, rate_bps, packet_length):
    """socat relaying stream from one TCP connection to another (`socat -u
    TCP-LISTEN TCP`), the far end a host that reads and discards. Returns
    socat's CPU seconds (its whole resource usage from wait4, start-up
    included), the seconds the stream took, and the bytes relayed."""
    socat = socat_binary()
    sink = socket.socket()
    sink.bind(("127.0.0.1", 0))
    sink.listen(1)
    sink_port = sink.getsockname()[1]
    received = [0]

    def drain_sink():
        sink.settimeout(20)
        try:
            conn, _ = sink.accept()
        except OSError:
            return
        with conn:
            while True:
                chunk = conn.recv(262144)
                if not chunk:
                    break
                received[0] += len(chunk)

    reader = threading.Thread(target=drain_sink, daemon=True)
    reader.start()
    port = free_port()
    proc = subprocess.Popen([socat, "-u", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                             "TCP:127.0.0.1:%d" % sink_port],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        sock = connect_to(port, proc, "socat")
        started = time.monotonic()
        seconds, sent = paced_send(sock, stream, rate_bps, packet_length * 4)
        sock.shutdown(socket.SHUT_WR)
        reader.join(20)
        seconds = time.monotonic() - started
        deadline = time.monotonic() + 10
        usage = None
        while usage is None and time.monotonic() < deadline:
            pid, _, rusage = os.wait4(proc.pid, os.WNOHANG)
            if pid == proc.pid:
                usage = rusage
                proc.returncode = 0
            else:
                time.sleep(0.005)
        sock.close()
        if usage is None:
            raise BenchError("socat did not end at the end of the stream")
        if received[0] != sent:
            raise BenchError("socat relayed %d of %d bytes" % (received[0], sent))
        return usage.ru_utime + usage.ru_stime, seconds, sent
    finally:
        sink.close()
        if proc.poll() is None:
            proc.kill()
        proc.wait()


# ---------------------------------------------------------------------------
# 1. INIT round trip with the stream closed.


def bench_init(binary, workdir, count):
    """Each request follows a pause drawn uniformly from 0 to THINK_S, so it
    meets a program that has gone back to waiting for work."""
    prog = Program(binary, workdir, label="init")
    chance = random.Random(38144)
    try:
        host = Host()
        times = []
        wait_before = prog.cpu_wait()
        for i in range(count):
            time.sleep(chance.uniform(0.0, THINK_S))
            seq = i & 0xFF
            started = time.perf_counter()
            host.send(init_request(seq))
            reply = host.read_until(lambda p: p[0] == TYPE_INIT_REPLY, timeout=5)
            elapsed = time.perf_counter() - started
            if reply is None or reply[5] != seq or reply[6:26] != REPLY_PATTERN:
                raise BenchError("INIT %d: no valid reply" % i)
            times.append(elapsed)
        waited = prog.cpu_wait() - wait_before
        host.close()
        rss = prog.peak_rss_kb()
    finally:
        prog.stop()
    size = len(init_request(0))
    socat = socat_echo_round_trips([size], count, 1)[size]
    return {"requests": count, "request_bytes": size,
            "think_time": "uniform 0-%g ms before each request" % (THINK_S * 1000),
            "program": latency(times), "socat": latency(socat),
            "cpu_wait_ms_per_request": round(1000.0 * waited / count, 3), "peak_rss_kb": rss}


# ---------------------------------------------------------------------------
# 2. Tunnel data through a serial child that echoes.


def bench_tunnel(binary, workdir, sizes, round_trips, blocks, window):
    child = 3
    prog = Program(binary, workdir, label="tunnel")
    chance = random.Random(8)
    rows = []
    try:
        host = Host()
        controller = open_controller_session(host, with_stream=False)
        host.send(open_child(controller, child, "Serial SIM 1", 0x22))
        reply = host.read_until(lambda p: p[0] == CLASS_TUNNEL and p[4:8] == controller.to_bytes(4, "little"))
        if reply is None or reply[8] != TYPE_ACK:
            raise BenchError("the serial child did not open")

        def payload(i, size):
            return i.to_bytes(4, "little") + bytes((i + k) & 0xFF for k in range(size - 4))

        def is_child(p):
            return p[0] == CLASS_TUNNEL and p[4:8] == child.to_bytes(4, "little")

        for size in sizes:
            times = []
            for i in range(round_trips):
                data = payload(i, size)
                time.sleep(chance.uniform(0.0, THINK_S))
                started = time.perf_counter()
                host.send(tunnel(child, data, i))
                echo = host.read_until(is_child, timeout=5)
                times.append(time.perf_counter() - started)
                if echo is None or echo[8:] != data:
                    raise BenchError("tunnel round trip %d: no echo or a wrong one" % i)
            rows.append({"block_bytes": size, "packet_bytes": len(tunnel(child, payload(0, size))),
                         "program": latency(times)})

        # Throughput: keep `window` blocks of the largest size in flight (they
        # fit the 10000-byte receive buffer together), check every echo.
        size = max(sizes)
        sent = received = wrong = 0
        started = time.perf_counter()
        deadline = time.monotonic() + 60
        while received < blocks and time.monotonic() < deadline:
            burst = b""
            while sent < blocks and sent - received < window:
                burst += tunnel(child, payload(round_trips + sent, size), sent)
                sent += 1
            if burst:
                host.send(burst)
            echo = host.read_until(is_child, timeout=5)
            if echo is None:
                break
            if echo[8:] != payload(round_trips + received, size):
                wrong += 1
            received += 1
        seconds = time.perf_counter() - started
        host.close()
        rss = prog.peak_rss_kb()
    finally:
        prog.stop()
    socat = socat_echo_round_trips([r["packet_bytes"] for r in rows], round_trips, 2)
    for row in rows:
        row["socat"] = latency(socat[row["packet_bytes"]])
    return {"round_trips": round_trips, "rows": rows,
            "throughput": {"block_bytes": size, "blocks": blocks, "window": window,
                           "echoed": received, "wrong_or_out_of_order": wrong,
                           "Bps": round(received * size / seconds)},
            "peak_rss_kb": rss}


# ---------------------------------------------------------------------------
# 3. Host -> DAQX, unpaced, next to socat relaying the same stream.


def bench_h2d(binary, workdir, packet_length, count):
    """count numbered host packets sent as fast as TCP takes them; each one
    the simulated device acknowledges counts as delivered."""
    stream = b"".join(daq_packet(i, packet_length) for i in range(1, count + 1))
    prog = Program(binary, workdir, label="h2d")
    try:
        host = Host()
        open_controller_session(host, with_stream=True)
        # Packet 0 first: its acknowledge gives the device's reply sequence,
        # so every later acknowledge is known in advance.
        host.send(daq_packet(0, packet_length))
        first = host.read_until(lambda p: p[0] == TYPE_ACK and len(p) == 7, timeout=10)
        if first is None:
            raise BenchError("the device did not acknowledge the first host packet")
        expected = b"".join(ack_of((first[2] + i) & 0xFF, i) for i in range(1, count + 1))
        counter = StreamCounter()
        counter.expect_acks(expected, 1)
        if host.buffer:
            counter.feed(bytes(host.buffer))
        reader = Reader(host.sock, counter)
        cpu_before, wait_before = prog.cpu(), prog.cpu_wait()
        started = time.monotonic()
        reader.start()
        host.sock.settimeout(60.0)
        seconds, sent = paced_send(host.sock, stream, None, packet_length)
        reader.finish(quiet_s=0.5)
        # Until the last acknowledge: TCP takes an unpaced stream before the
        # program has worked it off.
        through = max(seconds, reader.last_arrival - started)
        cpu_used = prog.cpu() - cpu_before
        cpu_waited = prog.cpu_wait() - wait_before
        host.close()
        time.sleep(0.3)
        rss = prog.peak_rss_kb()
    finally:
        prog.stop()
    dropped, _ = drops_traced(prog.stderr())
    socat_cpu, socat_seconds, socat_sent = socat_relay(stream, None, packet_length)
    # socat again, held to the rate the program acknowledged at: the same
    # stream at the same pace (a relay paced slower may spend more per MB).
    program_Bps = counter.acknowledged * packet_length / through
    paced_cpu, paced_seconds, paced_sent = socat_relay(stream, program_Bps, packet_length)
    mb = sent / 1e6
    row = {
        "packet_length": packet_length,
        "packets_sent": count,
        "packets_acknowledged": counter.acknowledged,
        "packets_lost": count - counter.acknowledged,
        "reordered": counter.reordered,
        "cut_to_host": counter.cut,
        "acks_dropped_traced": dropped,
        "bad_checksum_dumps": prog.output.dumps("BAD CHECKSUM"),
        "dumps": dict(prog.output.labels),
        "through_seconds": round(through, 3),
        "delivered_MBps": round(counter.acknowledged * packet_length / through / 1e6, 2),
        "cpu_s": round(cpu_used, 3),
        "cpu_wait_s": round(cpu_waited, 3),
        "cpu_s_per_MB": round(cpu_used / mb, 4),
        "socat_cpu_s": round(socat_cpu, 3),
        "socat_cpu_s_per_MB": round(socat_cpu / (socat_sent / 1e6), 4),
        "socat_MBps": round(socat_sent / socat_seconds / 1e6, 1),
        "socat_paced_cpu_s_per_MB": round(paced_cpu / (paced_sent / 1e6), 4),
        "socat_paced_MBps": round(paced_sent / paced_seconds / 1e6, 1),
        "peak_rss_kb": rss,
    }
    row["cpu_ratio_to_socat"] = (round(row["cpu_s_per_MB"] / row["socat_cpu_s_per_MB"], 2)
                                 if row["socat_cpu_s_per_MB"] > 0 else None)
    row["cpu_ratio_to_socat_paced"] = (
        round(row["cpu_s_per_MB"] / row["socat_paced_cpu_s_per_MB"], 2)
        if row["socat_paced_cpu_s_per_MB"] > 0 else None)
    return row


# ---------------------------------------------------------------------------
# 4. DAQX -> host with a reading host, next to socat relaying as much.


def start_stream(binary, workdir, rate, size, label, env=None):
    prog = Program(binary, workdir, env=dict({"XELBSIM_DAQ_RATE": rate, "XELBSIM_DAQ_SIZE": size},
                                             **(env or {})),
                   label=label)
    host = Host()
    open_controller_session(host, with_stream=True)
    counter = StreamCounter()
    if host.buffer:
        counter.feed(bytes(host.buffer))
    reader = Reader(host.sock, counter)
    reader.start()
    return prog, host, counter, reader


def bench_d2h(binary, workdir, rate, size, warmup_s, window_s):
    """The simulated DAQX offers rate packets of size bytes a second; the
    host reads everything. A sample number that skips is a lost packet (the
    device's own queue is bounded: a bridge that falls behind loses data
    there), a byte that cannot start a valid packet a cut."""
    prog, host, counter, reader = start_stream(binary, workdir, rate, size, "d2h")
    try:
        time.sleep(warmup_s)
        window_start = time.monotonic()
        cpu_before, wait_before = prog.cpu(), prog.cpu_wait()
        time.sleep(window_s)
        window_end = time.monotonic()
        cpu_used = prog.cpu() - cpu_before
        cpu_waited = prog.cpu_wait() - wait_before
        reader.stop()
        host.close()
        rss = prog.peak_rss_kb()
    finally:
        prog.stop()
    dropped, _ = drops_traced(prog.stderr())
    delivered = reader.bytes_between(window_start, window_end)
    delivered_bps = delivered / (window_end - window_start)
    # socat relays a stream of the rate the program delivered, for as long.
    stream = bytes(size) * max(1, int(delivered_bps * window_s / size))
    socat_cpu, socat_seconds, socat_sent = socat_relay(stream, delivered_bps, size)
    row = {
        "daq_rate_pps": rate,
        "packet_length": size,
        "offered_MBps": round(rate * size / 1e6, 2),
        "delivered_MBps": round(delivered_bps / 1e6, 2),
        "data_packets": counter.samples,
        "lost": counter.gaps,
        "cut": counter.cut,
        "backwards": counter.backwards,
        "dropped_traced": dropped,
        "cpu_pct": round(100.0 * cpu_used / (window_end - window_start), 1),
        "cpu_wait_pct": round(100.0 * cpu_waited / (window_end - window_start), 1),
        "cpu_s_per_MB": round(cpu_used / (delivered / 1e6), 4) if delivered else None,
        "socat_MBps": round(socat_sent / socat_seconds / 1e6, 2),
        "socat_cpu_s_per_MB": round(socat_cpu / (socat_sent / 1e6), 4),
        "peak_rss_kb": rss,
    }
    row["cpu_ratio_to_socat"] = (round(row["cpu_s_per_MB"] / row["socat_cpu_s_per_MB"], 2)
                                 if row["cpu_s_per_MB"] and row["socat_cpu_s_per_MB"] > 0 else None)
    return row


def replay_recording(path, packets, size, per_read):
    """Writes a capture as the program records one (pcap, raw IPv4): the DAQX
    stream's open, then its data as reads of per_read packets of size bytes,
    1 us apart, sample numbers from 0. No host conversation: every read plays."""
    def ipv4_udp(payload, to_bridge):
        src, dst = (0x7F580002, 0x7F580001) if to_bridge else (0x7F580001, 0x7F580002)
        udp = struct.pack(">HHHH", 38145, 38145, 8 + len(payload), 0) + payload
        header = struct.pack(">BBHHHBBHII", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0, src, dst)
        return header + udp

    def device(event, data, to_bridge=False):
        head = struct.pack("<BBBBIi", 1, event, 1, 0, 0x1004, 10)
        return ipv4_udp(head + data, to_bridge)

    def sample(number):
        values = bytes((number + 37 * i) & 0xFF for i in range(size - 9))
        body = bytes([SIM_DATA_CODE]) + struct.pack("<I", number) + values
        head = bytes([TYPE_SIM_DATA, size, number & 0xFF])
        return head + bytes([checksum(head + b"\0" + body)]) + body

    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        def frame(micros, data):
            f.write(struct.pack("<IIII", micros // 1000000, micros % 1000000, len(data), len(data)))
            f.write(data)
        frame(0, device(1, b"DAQX SIM 1"))
        for first in range(0, packets, per_read):
            read = b"".join(sample(n) for n in range(first, min(packets, first + per_read)))
            frame(1 + first // per_read, device(4, read, to_bridge=True))


def bench_replay(binary, workdir, packets, size):
    """A recorded DAQX stream replayed at speed 0 (XELBSIM_REPLAY): the
    library delivers as fast as the bridge takes it; the host reads
    everything. Every recorded packet must arrive, in order."""
    path = os.path.join(workdir, "replay.pcap")
    replay_recording(path, packets, size, 4)
    prog = Program(binary, workdir, env={"XELBSIM_REPLAY": path, "XELBSIM_REPLAY_SPEED": "0"},
                   label="replay")
    try:
        host = Host()
        counter = StreamCounter()
        reader = Reader(host.sock, counter)
        started = time.monotonic()
        open_controller_session(host, with_stream=True)
        if host.buffer:
            counter.feed(bytes(host.buffer))
        reader.start()
        deadline = started + 120
        while counter.samples < packets and time.monotonic() < deadline and not reader.closed:
            time.sleep(0.01)
        reader.finish(quiet_s=0.3, limit_s=5)
        first = reader.bytes_in[0][0] if reader.bytes_in else started
        last = reader.last_arrival
        delivered = sum(n for _, n, _ in reader.bytes_in)
        host.close()
    finally:
        prog.stop()
    seconds = max(last - first, 1e-6)
    return {
        "packets_recorded": packets,
        "packet_length": size,
        "data_packets": counter.samples,
        "lost": counter.gaps + max(0, packets - counter.samples - counter.gaps),
        "cut": counter.cut,
        "backwards": counter.backwards,
        "delivered_MBps": round(delivered / seconds / 1e6, 2),
        "seconds": round(seconds, 2),
        "diverged": "replay diverged" in prog.stderr(),
    }


def bench_stall(binary, workdir, rate, size, read_s, stall_s, resume_s):
    """The host reads, stops reading for stall_s, then reads again: the
    program drops whole packets for it meanwhile and says how many."""
    prog, host, counter, reader = start_stream(binary, workdir, rate, size, "stall")
    try:
        time.sleep(read_s)
        reader.paused.set()
        time.sleep(stall_s)
        reader.paused.clear()
        time.sleep(resume_s)
        reader.stop()
        # The stream's data between the last read and the host's departure
        # is dropped too: the trace is read before the host leaves.
        gaps, cut, backwards, samples = counter.gaps, counter.cut, counter.backwards, counter.samples
        time.sleep(1.2)
        before_leaving = drops_traced(prog.stderr())
        host.close()
        rss = prog.peak_rss_kb()
    finally:
        prog.stop()
    dropped, lines = drops_traced(prog.stderr())
    return {
        "daq_rate_pps": rate, "packet_length": size,
        "read_s": read_s, "stall_s": stall_s, "resume_s": resume_s,
        "data_packets": samples, "missing_samples": gaps, "cut": cut, "backwards": backwards,
        "dropped_traced": dropped, "trace_lines": lines,
        "dropped_traced_while_connected": before_leaving[0],
        "peak_rss_kb": rss,
    }


# ---------------------------------------------------------------------------
# 4b. Scheduling delays under load: what the program's buffers must cover.

DELAY_TRACE = re.compile(r"xelbsim: stream \d+ delivery: latest tick (\d+) us late, "
                         r"(\d+) units dropped, (\d+) ticks skipped")


def start_hogs():
    """One busy loop per core, at the default priority: the load a shared
    2-core machine puts on the program's threads."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            for _ in range(os.cpu_count() or 2)]


def stop_hogs(hogs):
    for hog in hogs:
        hog.kill()
    for hog in hogs:
        hog.wait()


def bench_delays(binary, workdir, rate, size, seconds):
    """DAQX -> a reading host at rate packets/s of size bytes while a busy
    loop runs on every core. The simulated device says how late its delivery
    thread (the one that calls the program's DAQX read callback) ran at
    worst; the host notes its longest pause between two reads. Either delay
    is time the program's queues must hold the stream for."""
    hogs = start_hogs()
    try:
        prog, host, counter, reader = start_stream(binary, workdir, rate, size, "delays",
                                                   env={"XELBSIM_REPORT_DELAYS": 1})
        try:
            time.sleep(1.0)
            window_start = time.monotonic()
            time.sleep(seconds)
            window_end = time.monotonic()
            reader.stop()
            host.close()
            # The DAQX stream closes when the host session ends.
            deadline = time.monotonic() + 5.0
            while not DELAY_TRACE.search(prog.stderr()) and time.monotonic() < deadline:
                time.sleep(0.05)
            rss = prog.peak_rss_kb()
        finally:
            prog.stop()
    finally:
        stop_hogs(hogs)
    found = DELAY_TRACE.findall(prog.stderr())
    if not found:
        raise BenchError("the simulated device did not report its delivery delays")
    late_us, units_dropped, ticks_skipped = (int(x) for x in found[-1])
    arrivals = [t for t, _, _ in reader.bytes_in if window_start <= t < window_end]
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    dropped, _ = drops_traced(prog.stderr())
    return {
        "daq_rate_pps": rate, "packet_length": size, "seconds": seconds,
        "hogs": os.cpu_count() or 2,
        "offered_MBps": round(rate * size / 1e6, 2),
        "delivery_late_ms": round(late_us / 1000.0, 2),
        "host_read_gap_ms": round(1000.0 * max(gaps), 2) if gaps else None,
        "device_units_dropped": units_dropped, "device_ticks_skipped": ticks_skipped,
        "lost": counter.gaps, "cut": counter.cut, "dropped_traced": dropped,
        "peak_rss_kb": rss,
    }


# ---------------------------------------------------------------------------
# 5. Idle.


def thread_counters(pid):
    """{tid: (CPU seconds, wake-ups)} of every live thread of pid."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                cpu = int(f.read().split()[0]) / 1e9
            wakes = 0
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        wakes += int(line.split()[1])
            out[int(tid)] = (cpu, wakes)
        except (OSError, ValueError, IndexError):
            pass
    return out


def bench_idle(binary, workdir, seconds):
    """Wake-ups (context switches) and CPU of every thread over a window;
    the main thread (the dialog's, headless too) apart from the others."""
    prog = Program(binary, workdir, label="idle")

    def window():
        before = thread_counters(prog.pid)
        time.sleep(seconds)
        after = thread_counters(prog.pid)
        total = [0.0, 0]
        main = [0.0, 0]
        for tid, (cpu, wakes) in after.items():
            cpu0, wakes0 = before.get(tid, (0.0, 0))
            total[0] += cpu - cpu0
            total[1] += wakes - wakes0
            if tid == prog.pid:
                main = [cpu - cpu0, wakes - wakes0]
        return {"cpu_pct": round(100.0 * total[0] / seconds, 3),
                "wakeups_per_s": round(total[1] / seconds, 1),
                "main_thread_cpu_pct": round(100.0 * main[0] / seconds, 3),
                "main_thread_wakeups_per_s": round(main[1] / seconds, 1)}

    try:
        time.sleep(1.0)
        no_host = window()
        host = Host()
        time.sleep(1.0)
        silent = window()
        host.close()
        rss = prog.peak_rss_kb()
        threads = len(os.listdir("/proc/%d/task" % prog.pid))
    finally:
        prog.stop()
    return {
        "seconds": seconds,
        "no_host": no_host,
        "silent_host": silent,
        "listen_after_ms": ms(prog.listen_after_s),
        "peak_rss_kb": rss,
        "threads": threads,
    }


# ---------------------------------------------------------------------------
# The table.

HEADER = ("Figure", "Measured", "socat, same job", "Target", "Verdict")


# ---------------------------------------------------------------------------
# 6. A command's acknowledge right behind other output to the host.


def bench_replies(binary, workdir, count):
    """A DAQ command's acknowledge when other output has just gone to the
    host, whose delayed acknowledges are its kernel's default: after ten
    serial-child packets sent with it in one go (the echoes go out first),
    and while the DAQX stream runs at 2000 packets/s of 16 bytes. Paced like
    the round trips. A reply that waits for the host's acknowledge of the
    output before it shows as about 40 ms."""
    child = 3
    chance = random.Random(44)
    result = {"requests": count}

    def is_ack_of(number):
        low = bytes([(number >> 8) & 0xFF, number & 0xFF])
        return lambda p: p[0] == TYPE_ACK and len(p) == 7 and p[4:6] == low

    def timed_commands(host, before):
        times = []
        for i in range(count):
            time.sleep(chance.uniform(0.0, THINK_S))
            started = time.perf_counter()
            host.send(before(i) + daq_packet(i, 16))
            if host.read_until(is_ack_of(i), timeout=5) is None:
                raise BenchError("DAQ command %d: no acknowledge" % i)
            times.append(time.perf_counter() - started)
        return times

    prog = Program(binary, workdir, label="replies-burst")
    try:
        host = Host()
        # DAQX open for the commands; the simulated device streams nothing
        # by default.
        controller = open_controller_session(host, with_stream=True)
        host.send(open_child(controller, child, "Serial SIM 1", 0x22))
        reply = host.read_until(lambda p: p[0] == CLASS_TUNNEL
                                and p[4:8] == controller.to_bytes(4, "little"))
        if reply is None or reply[8] != TYPE_ACK:
            raise BenchError("the serial child did not open")
        block = bytes(range(16))
        burst = b"".join(tunnel(child, block, k) for k in range(10))
        result["burst"] = latency(timed_commands(host, lambda i: burst))
        result["burst_bytes"] = len(burst) + len(daq_packet(0, 16))
        host.close()
    finally:
        prog.stop()
    result["burst_socat"] = latency(
        socat_echo_round_trips([result["burst_bytes"]], count, 3)[result["burst_bytes"]])

    rate = 2000
    prog = Program(binary, workdir, env={"XELBSIM_DAQ_RATE": rate, "XELBSIM_DAQ_SIZE": 16},
                   label="replies-stream")
    try:
        host = Host()
        open_controller_session(host, with_stream=True)
        result["stream"] = latency(timed_commands(host, lambda i: b""))
        result["stream_rate_pps"] = rate
        host.close()
    finally:
        prog.stop()
    return result


def verdict(ok):
    return "met" if ok else "MISSED"


def lat_text(r):
    return "p50 %.3f / p99 %.3f / max %.3f ms" % (r["p50_ms"], r["p99_ms"], r["max_ms"])


def round_trip_row(add, figure, program, socat, of_socat, p99_ms=None, waited=None):
    ratio = program["p50_ms"] / socat["p50_ms"] if socat["p50_ms"] > 0 else float("inf")
    ok = ratio <= of_socat and (p99_ms is None or program["p99_ms"] <= p99_ms)
    measured = lat_text(program)
    if waited is not None:
        measured += " (threads waited for a CPU %.3f ms per request)" % waited
    target = "p50 <= %gx socat" % of_socat
    if p99_ms is not None:
        target += ", p99 <= %g ms" % p99_ms
    add(figure, measured, lat_text(socat) + " (p50 x%.2f)" % ratio, target, verdict(ok))


def table(results):
    rows = []

    def add(*cells):
        rows.append(cells)

    r = results.get("init")
    if r:
        round_trip_row(add, "INIT round trip, stream closed (%d requests)" % r["requests"],
                       r["program"], r["socat"], INIT_P50_OF_SOCAT, INIT_P99_MS,
                       r.get("cpu_wait_ms_per_request"))
    r = results.get("tunnel")
    if r:
        for row in r["rows"]:
            round_trip_row(add, "serial-child echo, %d-byte blocks (%d round trips)" % (
                row["block_bytes"], r["round_trips"]), row["program"], row["socat"],
                ECHO_P50_OF_SOCAT)
        t = r["throughput"]
        add("serial-child echo throughput, %d-byte blocks, %d in flight" % (t["block_bytes"],
                                                                          t["window"]),
            "%.2f MB/s; %d of %d echoed, %d wrong" % (t["Bps"] / 1e6, t["echoed"], t["blocks"],
                                                      t["wrong_or_out_of_order"]),
            "-", "all echoed, in order",
            verdict(t["echoed"] == t["blocks"] and t["wrong_or_out_of_order"] == 0))
    for row in results.get("h2d", []):
        target_row = row["packet_length"] == 64
        lossless = (row["packets_lost"] == 0 and row["reordered"] == 0
                    and row["bad_checksum_dumps"] == 0)
        ratio = row["cpu_ratio_to_socat"]
        vmhwm_mb = row["peak_rss_kb"] / 1024.0 if row["peak_rss_kb"] else None
        ok = (lossless and row["delivered_MBps"] >= H2D_MBPS
              and ratio is not None and ratio <= CPU_PER_MB_OF_SOCAT
              and vmhwm_mb is not None and vmhwm_mb <= H2D_VMHWM_MB)
        fast_enough = row["delivered_MBps"] >= THROUGHPUT_253_MBPS
        add("host -> DAQX, %d-byte packets, unpaced (%d packets)" % (row["packet_length"],
                                                                    row["packets_sent"]),
            "%.1f MB/s acknowledged; lost %d (of them acknowledges dropped for a slow host: %d), "
            "reordered %d, BAD CHECKSUM dumps %d; %.4f CPU s/MB (threads waited %.1f s for a "
            "CPU in %.1f s); VmHWM %.1f MB" % (row["delivered_MBps"], row["packets_lost"],
                                              row["acks_dropped_traced"], row["reordered"],
                                              row["bad_checksum_dumps"], row["cpu_s_per_MB"],
                                              row["cpu_wait_s"], row["through_seconds"],
                                              vmhwm_mb or 0.0),
            "unpaced: %.4f CPU s/MB at %.0f MB/s (program x%s); at the program's rate: %.4f "
            "CPU s/MB at %.0f MB/s (program x%s)" % (
                row["socat_cpu_s_per_MB"], row["socat_MBps"], ratio,
                row["socat_paced_cpu_s_per_MB"], row["socat_paced_MBps"],
                row["cpu_ratio_to_socat_paced"]),
            (">= %g MB/s, 0 lost/reordered/dumps, CPU/MB <= %gx socat unpaced, VmHWM <= %g MB"
             % (H2D_MBPS, CPU_PER_MB_OF_SOCAT, H2D_VMHWM_MB)) if target_row else
            ">= %g MB/s, 0 lost/reordered/dumps" % THROUGHPUT_253_MBPS,
            verdict(ok) if target_row else verdict(lossless and fast_enough))
    target_runs = [row for row in results.get("d2h", []) if row["offered_MBps"] < 2 * THROUGHPUT_MBPS]
    if target_runs:
        clean = [row["lost"] == 0 and row["cut"] == 0 for row in target_runs]
        add("DAQX -> host, reading host, %d-byte packets, %.1f MB/s offered: runs" % (
                target_runs[0]["packet_length"], target_runs[0]["offered_MBps"]),
            "%d of %d runs with 0 lost and 0 cut (lost per run: %s)" % (
                sum(clean), len(clean), ", ".join(str(row["lost"]) for row in target_runs)),
            "-", "0 lost, 0 cut in %d runs of %d" % (D2H_TARGET_RUNS, D2H_TARGET_RUNS),
            verdict(all(clean) and len(clean) >= D2H_TARGET_RUNS))
    r = results.get("replay")
    if r:
        ok = (r["lost"] == 0 and r["cut"] == 0 and r["backwards"] == 0 and not r["diverged"]
              and r["delivered_MBps"] >= REPLAY_MBPS)
        add("replayed DAQX -> host, speed 0, %d-byte packets (%d recorded)" % (
            r["packet_length"], r["packets_recorded"]),
            "%.1f MB/s; %d delivered, lost %d, cut %d, backwards %d%s" % (
                r["delivered_MBps"], r["data_packets"], r["lost"], r["cut"], r["backwards"],
                ", DIVERGED" if r["diverged"] else ""),
            "-", ">= %g MB/s, nothing lost" % REPLAY_MBPS, verdict(ok))
    for row in results.get("d2h", []):
        target_row = row["offered_MBps"] < 2 * THROUGHPUT_MBPS
        ok = row["lost"] == 0 and row["cut"] == 0
        add("DAQX -> host, reading host, %d-byte packets, %d pkt/s offered (%.1f MB/s)" % (
                row["packet_length"], row["daq_rate_pps"], row["offered_MBps"]),
            "%.1f MB/s delivered; lost %d, cut %d (dropped for a slow host: %d); %.4f CPU s/MB "
            "(%.0f%% of a core, simulated device included; threads waited for a CPU %.0f%% "
            "of the time)" % (row["delivered_MBps"], row["lost"], row["cut"],
                              row["dropped_traced"], row["cpu_s_per_MB"] or 0, row["cpu_pct"],
                              row["cpu_wait_pct"]),
            "%.4f CPU s/MB at %.1f MB/s (program x%s)" % (row["socat_cpu_s_per_MB"],
                                                          row["socat_MBps"],
                                                          row["cpu_ratio_to_socat"]),
            "0 lost, 0 cut" if target_row else "ceiling: 0 cut, losses counted",
            verdict(ok) if target_row else verdict(row["cut"] == 0))
    r = results.get("delays")
    if r:
        add("scheduling delays, DAQX -> host at %.1f MB/s with a busy loop on each of %d cores "
            "(%g s)" % (r["offered_MBps"], r["hogs"], r["seconds"]),
            "device delivery thread at most %.2f ms late; host's longest pause between reads "
            "%.2f ms; lost %d, cut %d (dropped for a slow host: %d; device queue drops %d)" % (
                r["delivery_late_ms"], r["host_read_gap_ms"] or 0, r["lost"], r["cut"],
                r["dropped_traced"], r["device_units_dropped"]),
            "-", "sizes the queues: bytes = rate x longest delay x margin (bench/README.md)",
            verdict(r["cut"] == 0))
    r = results.get("stall")
    if r:
        add("DAQX -> host, host stops reading %g s, %d pkt/s of %d bytes" % (
                r["stall_s"], r["daq_rate_pps"], r["packet_length"]),
            "cut %d; %d samples missing at the host; %d packets dropped whole by the trace "
            "(%d lines) before the host left" % (r["cut"], r["missing_samples"],
                                                  r["dropped_traced_while_connected"],
                                                  r["trace_lines"]),
            "-", "0 cut, drops counted in the trace",
            verdict(r["cut"] == 0 and r["backwards"] == 0 and r["dropped_traced"] > 0))
    r = results.get("idle")
    if r:
        for what, key in (("no host", "no_host"), ("silent host", "silent_host")):
            w = r[key]
            add("idle, headless, %s (%d s, %d threads)" % (what, r["seconds"], r["threads"]),
                "%.1f wake-ups/s, %.3f%% of a core (main thread: %.1f/s, %.3f%%)" % (
                    w["wakeups_per_s"], w["cpu_pct"], w["main_thread_wakeups_per_s"],
                    w["main_thread_cpu_pct"]), "-",
                "<= %g wake-ups/s, <= %g%%" % (IDLE_WAKEUPS_PER_S, IDLE_CPU_PCT),
                verdict(w["wakeups_per_s"] <= IDLE_WAKEUPS_PER_S and w["cpu_pct"] <= IDLE_CPU_PCT))
        add("start to port accepting", "%.0f ms" % r["listen_after_ms"], "-", "-", "")
    r = results.get("replies")
    if r:
        target = "p50 <= %g ms, p99 <= %g ms" % (REPLY_BEHIND_P50_MS, REPLY_BEHIND_P99_MS)

        def on_target(lat):
            return lat["p50_ms"] <= REPLY_BEHIND_P50_MS and lat["p99_ms"] <= REPLY_BEHIND_P99_MS

        add("DAQ command's acknowledge after 10 serial-child packets sent with it (%d)"
            % r["requests"], lat_text(r["burst"]),
            lat_text(r["burst_socat"]) + " (echo of a %d-byte block)" % r["burst_bytes"],
            target, verdict(on_target(r["burst"])))
        add("DAQ command's acknowledge, DAQX streaming %d packets/s (%d)"
            % (r["stream_rate_pps"], r["requests"]), lat_text(r["stream"]), "-", target,
            verdict(on_target(r["stream"])))

    def peaks(value):
        if isinstance(value, dict):
            yield value.get("peak_rss_kb", 0)
            for inner in value.values():
                yield from peaks(inner)
        elif isinstance(value, list):
            for inner in value:
                yield from peaks(inner)

    peak = max(list(peaks(results)) + [0])
    if peak:
        add("peak RSS of the program (all runs)", "%.1f MB" % (peak / 1024.0), "-",
            "<= %g MB" % PEAK_RSS_MB, verdict(peak <= PEAK_RSS_MB * 1024))
    return rows


def render(rows):
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    for row in rows:
        lines.append("| " + " | ".join(str(c) for c in row) + " |")
    return "\n".join(lines)


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "cores": os.cpu_count(),
        "cpu": model,
        "kernel": platform.release(),
        "load_average": [round(x, 2) for x in os.getloadavg()],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, help="path of xelbdevmgrx (libxelb.so beside it)")
    parser.add_argument("--json", help="write the figures here as JSON")
    parser.add_argument("--markdown", help="write the table here as Markdown")
    parser.add_argument("--sections",
                        default="init,tunnel,h2d,d2h,replay,delays,stall,idle,replies")
    parser.add_argument("--quick", action="store_true", help="small counts, for trying the driver")
    parser.add_argument("--port-wait", type=float, default=0.0,
                        help="seconds to wait for port %d when it is busy (default: fail at once)" % PORT)
    args = parser.parse_args()
    global PORT_WAIT_S
    PORT_WAIT_S = max(0.0, args.port_wait)

    binary = os.path.abspath(args.program)
    if not os.access(binary, os.X_OK):
        print("xelb_e2e: %s is not an executable" % binary, file=sys.stderr)
        return 2
    quick = args.quick
    sections = [s.strip() for s in args.sections.split(",") if s.strip()]
    workdir = tempfile.mkdtemp(prefix="xelb-e2e-")
    results = {"date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
               "machine": machine(), "header": list(HEADER)}
    try:
        check_port_free()
        for section in sections:
            started = time.monotonic()
            if section == "init":
                results["init"] = bench_init(binary, workdir, 200 if quick else 1000)
            elif section == "tunnel":
                results["tunnel"] = bench_tunnel(binary, workdir, [16, 245], 100 if quick else 500,
                                                 1000 if quick else 10000, 36)
            elif section == "h2d":
                results["h2d"] = [
                    bench_h2d(binary, workdir, 64, 80000 if quick else 400000),
                    bench_h2d(binary, workdir, 253, 20000 if quick else 100000)]
            elif section == "d2h":
                window = 2.0 if quick else 5.0
                results["d2h"] = [
                    bench_d2h(binary, workdir, 100000, 253, 1.0, window)
                    for _ in range(2 if quick else D2H_TARGET_RUNS)]
                results["d2h"].append(bench_d2h(binary, workdir, 400000, 253, 1.0, window))
            elif section == "delays":
                results["delays"] = bench_delays(binary, workdir, 100000, 253,
                                                 3.0 if quick else 10.0)
            elif section == "stall":
                results["stall"] = bench_stall(binary, workdir, 40000, 253, 1.0, 3.0, 3.0)
            elif section == "replay":
                results["replay"] = bench_replay(binary, workdir, 100000 if quick else 400000, 253)
            elif section == "idle":
                results["idle"] = bench_idle(binary, workdir, 3 if quick else 10)
            elif section == "replies":
                results["replies"] = bench_replies(binary, workdir, 100 if quick else 500)
            else:
                raise BenchError("unknown section %r" % section)
            print("xelb_e2e: %s done in %.1f s" % (section, time.monotonic() - started),
                  file=sys.stderr, flush=True)
    except BenchError as error:
        print("xelb_e2e: FAILED: %s" % error, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    rows = table(results)
    results["table"] = [list(r) for r in rows]
    text = render(rows)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
            f.write("\n")
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
