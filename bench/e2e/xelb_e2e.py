#!/usr/bin/python3
"""End-to-end benchmark: the real xelbdevmgrx, headless, on the simulated
device library, driven over loopback TCP by hosts written here.

Prints one table and writes the same figures as JSON. Every run binds only
loopback (the program itself listens on port 38144 of every local IPv4
address; socat, the yardstick, listens on a free port of 127.0.0.1), every
loop is bounded by a count or a deadline, and the program is stopped with
SIGTERM at the end of each run.

Sections:
  init     INIT round trip with the DAQX stream closed (p50/p99/max)
  h2d      host -> DAQX at paced and unpaced rates; CPU per MB next to socat
  d2h      DAQX -> host at rising rates, up to and past the drain cap
  tunnel   a serial child echoing 245-byte blocks: round trip and throughput
  idle     CPU with no host and with a silent host; peak RSS; start-up time

Standard library only (Debian python3); socat from Debian for the yardstick.
"""

import argparse
import datetime
import json
import os
import platform
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PORT = 38144

# Design figures the measurements are held against.
IDLE_SLEEP_S = 0.010            # the main loop's sleep when no host byte waits
DRAIN_PAUSE_S = 0.040           # 10 ms + 30 ms between two drain passes
DRAIN_BYTES_PER_PASS = 10000
DRAIN_CAP_BPS = DRAIN_BYTES_PER_PASS / DRAIN_PAUSE_S   # 250 000 bytes/s
RECEIVE_RING = 10000            # host receive buffer, bytes
INIT_BOUND_S = IDLE_SLEEP_S + DRAIN_PAUSE_S             # 50 ms

# ---------------------------------------------------------------------------
# The host link wire format: the end-to-end tests' independent host
# implementation (stdlib only), plus what only the benchmark needs.

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from hostlink import (  # noqa: E402
    CLASS_DAQ, CLASS_TUNNEL, CMD_OPEN_CONTROLLER, REPLY_PATTERN,
    TYPE_ACK, TYPE_INIT_REPLY, TYPE_REFUSAL, checksum, controller_command, init_request, open_child,
    packet, tunnel)

TYPE_SIM_DATA = 0x44            # the simulated DAQX endpoint's data packets
KNOWN_TYPES = {TYPE_ACK, TYPE_REFUSAL, TYPE_INIT_REPLY, TYPE_SIM_DATA, CLASS_TUNNEL}


def open_controller(handle, seq, with_stream):
    """0x72: (re)open the Controller, and the DAQX stream when asked."""
    inner = controller_command(CMD_OPEN_CONTROLLER, seq, handle, bytes([1 if with_stream else 0]))
    return tunnel(handle, inner)


def daq_packet(number, length):
    """A class-0x40 packet of the given length whose command and sequence
    bytes carry the low 16 bits of number (the simulated device echoes both
    in its acknowledge). The fill is lower-case, so never part of an INIT."""
    fill = bytes(0x61 + (number + i) % 26 for i in range(length - 5))
    return packet(CLASS_DAQ, number & 0xFF, bytes([(number >> 8) & 0xFF]) + fill)


class Parser:
    """Cuts a byte stream into packets by their length byte. A packet of an
    unknown type, a length below 4 or a wrong checksum is a broken boundary:
    it is counted and the parser slides on by one byte."""

    def __init__(self):
        self.buffer = bytearray()
        self.broken = 0

    def feed(self, data):
        self.buffer += data
        out = []
        pos = 0
        buf = self.buffer
        n = len(buf)
        while n - pos >= 2:
            length = buf[pos + 1]
            if buf[pos] not in KNOWN_TYPES or length < 4:
                self.broken += 1
                pos += 1
                continue
            if n - pos < length:
                break
            pkt = bytes(buf[pos:pos + length])
            if pkt[3] != checksum(pkt):
                self.broken += 1
                pos += 1
                continue
            out.append(pkt)
            pos += length
        del buf[:pos]
        return out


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


def cpu_seconds(pid):
    """CPU time of every live thread of pid, from schedstat (nanoseconds)."""
    total = 0
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    total += int(f.read().split()[0])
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


class Host:
    """One TCP connection to the program (TCP_NODELAY on the host's side, so
    only the program's own sending is measured)."""

    def __init__(self, port=PORT, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=2.0)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.parser = Parser()
        self.pending = []

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        self.sock.sendall(data)

    def read_packet(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.pending.extend(self.parser.feed(chunk))
        return self.pending.pop(0)

    def read_until(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            pkt = self.read_packet(max(0.0, deadline - time.monotonic()))
            if pkt is None or predicate(pkt):
                return pkt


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
    return round(seconds * 1000.0, 2)


# ---------------------------------------------------------------------------
# 1. INIT round trip with the stream closed.


def bench_init(binary, workdir, count):
    """Each request is sent after a pause drawn uniformly from one drain
    period, so requests meet the main loop and the drain at every phase
    (a host that answered each reply at once would lock onto the drain and
    see the worst case every time)."""
    prog = Program(binary, workdir, label="init")
    chance = random.Random(38144)
    try:
        host = Host()
        times = []
        late = 0
        for i in range(count):
            time.sleep(chance.uniform(0.0, DRAIN_PAUSE_S))
            seq = i & 0xFF
            started = time.perf_counter()
            host.send(init_request(seq))
            reply = host.read_until(lambda p: p[0] == TYPE_INIT_REPLY, timeout=5)
            elapsed = time.perf_counter() - started
            if reply is None or reply[5] != seq or reply[6:26] != REPLY_PATTERN:
                raise BenchError("INIT %d: no valid reply" % i)
            times.append(elapsed)
            if elapsed > INIT_BOUND_S:
                late += 1
        host.close()
        rss = prog.peak_rss_kb()
    finally:
        prog.stop()
    return {
        "requests": count,
        "think_time": "uniform 0-40 ms before each request",
        "p50_ms": ms(percentile(times, 50)),
        "p99_ms": ms(percentile(times, 99)),
        "max_ms": ms(max(times)),
        "mean_ms": ms(sum(times) / len(times)),
        "over_bound": late,
        "bound_ms": ms(INIT_BOUND_S),
        "peak_rss_kb": rss,
    }


# ---------------------------------------------------------------------------
# 2. Host -> DAQX, next to socat relaying the same stream to /dev/null.


def paced_send(sock, stream, rate_bps, chunk_packets_bytes):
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
        due -= due % chunk_packets_bytes
        if due > sent:
            end = min(due, total)
            sock.sendall(view[sent:end])
            sent = end
        else:
            time.sleep(0.001)
    return time.monotonic() - started, sent


def socat_relay(stream, rate_bps, packet_length):
    """CPU seconds socat spends relaying stream from TCP to /dev/null."""
    socat = shutil.which("socat")
    if socat is None:
        raise BenchError("socat is not installed (scripts/install-deps.sh installs it)")
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    proc = subprocess.Popen([socat, "-u", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                             "OPEN:/dev/null"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=2.0)
                break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise BenchError("socat does not listen")
                time.sleep(0.01)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        seconds, sent = paced_send(sock, stream, rate_bps, packet_length * 4)
        sock.shutdown(socket.SHUT_WR)
        # socat ends at the end of the stream; its whole CPU time (start-up
        # included, a few milliseconds) comes from wait4's resource usage.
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
        return usage.ru_utime + usage.ru_stime, seconds, sent
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


class AckCounter(threading.Thread):
    """Reads the host socket until told to stop, counting the device's
    acknowledges of host packets by the 16-bit number they echo."""

    def __init__(self, host):
        super().__init__(daemon=True)
        self.host = host
        self.stop_flag = threading.Event()
        self.acknowledged = 0   # distinct acknowledged host packets
        self.last = None        # last acknowledged number, unwrapped
        self.reordered = 0
        self.data = []          # (arrival, sample number, length) of sim data packets
        self.bytes_in = []      # (arrival, byte count) of every read
        self.last_arrival = time.monotonic()

    def run(self):
        sock = self.host.sock
        sock.settimeout(0.05)
        while not self.stop_flag.is_set():
            try:
                chunk = sock.recv(262144)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            now = time.monotonic()
            self.last_arrival = now
            self.bytes_in.append((now, len(chunk)))
            for pkt in self.host.parser.feed(chunk):
                if pkt[0] == TYPE_ACK and pkt[1] == 7:
                    # The 16-bit number a host packet carried (command and
                    # sequence bytes), unwrapped: host packets are numbered
                    # from 0 and each is acknowledged once.
                    low = (pkt[4] << 8) | pkt[5]
                    if self.last is None:
                        self.last = low
                        self.acknowledged += 1
                        continue
                    step = (low - self.last) & 0xFFFF
                    if step == 0 or step >= 0x8000:
                        self.reordered += 1
                        continue
                    self.last += step
                    self.acknowledged += 1
                elif pkt[0] == TYPE_SIM_DATA and len(pkt) >= 9:
                    self.data.append((now, int.from_bytes(pkt[5:9], "little"), len(pkt)))

    def finish(self, quiet_s=0.6, limit_s=10.0):
        """Waits until nothing has arrived for quiet_s (at most limit_s),
        then stops reading."""
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline and time.monotonic() - self.last_arrival < quiet_s:
            time.sleep(0.02)
        self.stop_flag.set()
        self.join(5)


def bench_h2d(binary, workdir, rates, packet_length, packets_per_run):
    rows = []
    stream = b"".join(daq_packet(i, packet_length) for i in range(packets_per_run))
    for rate in rates:
        prog = Program(binary, workdir, label="h2d")
        try:
            host = Host()
            open_controller_session(host, with_stream=True)
            counter = AckCounter(host)
            counter.start()
            cpu_before = prog.cpu()
            started = time.monotonic()
            seconds, sent = paced_send(host.sock, stream, rate, packet_length * 4)
            counter.finish()
            # Until the last acknowledge (less the quiet wait): TCP may take
            # an unpaced stream long before the program has worked it off.
            through = max(seconds, counter.last_arrival - started)
            cpu_used = prog.cpu() - cpu_before
            host.close()
            time.sleep(0.2)
            rss = prog.peak_rss_kb()
        finally:
            prog.stop()
        bad_checksum_dumps = prog.output.dumps("BAD CHECKSUM")
        reached = counter.acknowledged
        socat_cpu, socat_seconds, socat_sent = socat_relay(stream, rate, packet_length)
        mb = sent / 1e6
        row = {
            "offered_Bps": None if rate is None else rate,
            "seconds": round(seconds, 3),
            "sent_bytes": sent,
            "sent_MBps": round(sent / seconds / 1e6, 3),
            "packets_sent": packets_per_run,
            "packets_acknowledged": reached,
            "packets_lost": packets_per_run - reached,
            "reordered": counter.reordered,
            "through_seconds": round(through, 3),
            "delivered_pps": round(reached / through, 1),
            "delivered_MBps": round(reached * packet_length / through / 1e6, 3),
            "broken_boundaries_to_host": counter.host.parser.broken,
            "bad_checksum_dumps": bad_checksum_dumps,
            "cpu_s": round(cpu_used, 3),
            "cpu_s_per_MB": round(cpu_used / mb, 4),
            "cpu_s_per_MB_delivered": (round(cpu_used / (reached * packet_length / 1e6), 4)
                                       if reached else None),
            "socat_cpu_s": round(socat_cpu, 3),
            "socat_cpu_s_per_MB": round(socat_cpu / (socat_sent / 1e6), 4),
            "peak_rss_kb": rss,
        }
        row["cpu_ratio_to_socat"] = (round(row["cpu_s_per_MB"] / row["socat_cpu_s_per_MB"], 1)
                                     if row["socat_cpu_s_per_MB"] > 0 else None)
        rows.append(row)
    return {"packet_length": packet_length, "rows": rows}


# ---------------------------------------------------------------------------
# 3. DAQX -> host at rising rates.


def bench_d2h(binary, workdir, steps, warmup_s, window_s):
    rows = []
    provoke_length = 7
    provoke_cache = []
    if any(pps for _, pps in steps):
        provoke_cache = [daq_packet(n, provoke_length) for n in range(0x10000)]
    for daq_rate, provoke_pps in steps:
        env = {"XELBSIM_DAQ_RATE": daq_rate} if daq_rate else {}
        prog = Program(binary, workdir, env=env, label="d2h")
        try:
            host = Host()
            open_controller_session(host, with_stream=True)
            opened = time.monotonic()
            counter = AckCounter(host)
            counter.start()
            stop_sender = threading.Event()
            provoked = [0]
            cache = provoke_cache if provoke_pps else []

            def provoke():
                # 7-byte host packets, each answered by a 7-byte acknowledge.
                started = time.monotonic()
                number = 0
                while not stop_sender.is_set():
                    due = int((time.monotonic() - started) * provoke_pps)
                    if due > number:
                        burst = b"".join(cache[n & 0xFFFF] for n in range(number, due))
                        try:
                            host.sock.sendall(burst)
                        except OSError:
                            break
                        number = due
                    else:
                        time.sleep(0.001)
                provoked[0] = number

            sender = None
            if provoke_pps:
                sender = threading.Thread(target=provoke, daemon=True)
                sender.start()
            time.sleep(warmup_s)
            window_start = time.monotonic()
            cpu_before = prog.cpu()
            time.sleep(window_s)
            window_end = time.monotonic()
            cpu_used = prog.cpu() - cpu_before
            stop_sender.set()
            if sender is not None:
                sender.join(5)
            # The drain empties a full write buffer in five passes (200 ms).
            time.sleep(0.5)
            counter.finish(quiet_s=0.0, limit_s=0.0)
            # A cut packet can pass for a data packet by chance (right type,
            # right checksum); its "sample number" is then noise. The device
            # cannot have numbered more samples than its rate allows so far.
            plausible = daq_rate * (time.monotonic() - opened + 1.0)
            host.close()
            rss = prog.peak_rss_kb()
        finally:
            prog.stop()
        data = [d for d in counter.data if d[1] <= plausible]
        in_window = [d for d in data if window_start <= d[0] < window_end]
        delivered = sum(n for t, n in counter.bytes_in if window_start <= t < window_end)
        samples = sorted({d[1] for d in data})
        data_lost = (samples[-1] - samples[0] + 1 - len(samples)) if samples else 0
        acks_lost = provoked[0] - counter.acknowledged if provoke_pps else 0
        offered = 16 * daq_rate + provoke_length * provoke_pps
        rows.append({
            "daq_rate_pps": daq_rate,
            "provoked_acks_pps": provoke_pps,
            "offered_Bps": offered,
            "offered_of_cap": round(offered / DRAIN_CAP_BPS, 3),
            "delivered_Bps": round(delivered / (window_end - window_start)),
            "delivered_of_cap": round(delivered / (window_end - window_start) / DRAIN_CAP_BPS, 3),
            "data_packets_in_window": len(in_window),
            "data_packets_lost": data_lost,
            "acks_lost": max(acks_lost, 0),
            "bytes_lost": 16 * data_lost + provoke_length * max(acks_lost, 0),
            "broken_boundaries_to_host": counter.host.parser.broken,
            "implausible_data_packets": len(counter.data) - len(data),
            "cpu_pct": round(100.0 * cpu_used / (window_end - window_start), 2),
            "peak_rss_kb": rss,
        })
    return {"drain_cap_Bps": DRAIN_CAP_BPS, "rows": rows}


# ---------------------------------------------------------------------------
# 4. Tunnel data through a serial child that echoes.


def bench_tunnel(binary, workdir, round_trips, blocks, window):
    block = 245
    child = 3
    prog = Program(binary, workdir, label="tunnel")
    try:
        host = Host()
        controller = open_controller_session(host, with_stream=False)
        host.send(open_child(controller, child, "Serial SIM 1", 0x22))
        reply = host.read_until(lambda p: p[0] == CLASS_TUNNEL and p[4:8] == controller.to_bytes(4, "little"))
        if reply is None or reply[8] != TYPE_ACK:
            raise BenchError("the serial child did not open")

        def payload(i):
            return i.to_bytes(4, "little") + bytes((i + k) & 0xFF for k in range(block - 4))

        def is_child(p):
            return p[0] == CLASS_TUNNEL and p[4:8] == child.to_bytes(4, "little")

        times = []
        for i in range(round_trips):
            data = payload(i)
            started = time.perf_counter()
            host.send(tunnel(child, data, i))
            echo = host.read_until(is_child, timeout=5)
            times.append(time.perf_counter() - started)
            if echo is None or echo[8:] != data:
                raise BenchError("tunnel round trip %d: no echo or a wrong one" % i)

        # Throughput: keep `window` blocks in flight (they fit the 10000-byte
        # receive buffer together), check order and content of every echo.
        sent = 0
        received = 0
        wrong = 0
        started = time.perf_counter()
        deadline = time.monotonic() + 60
        while received < blocks and time.monotonic() < deadline:
            burst = b""
            while sent < blocks and sent - received < window:
                burst += tunnel(child, payload(round_trips + sent), sent)
                sent += 1
            if burst:
                host.send(burst)
            echo = host.read_until(is_child, timeout=5)
            if echo is None:
                break
            if echo[8:] != payload(round_trips + received):
                wrong += 1
            received += 1
        seconds = time.perf_counter() - started
        host.close()
        rss = prog.peak_rss_kb()
    finally:
        prog.stop()
    return {
        "block_bytes": block,
        "round_trips": round_trips,
        "p50_ms": ms(percentile(times, 50)),
        "p99_ms": ms(percentile(times, 99)),
        "max_ms": ms(max(times)),
        "bound_ms": ms(INIT_BOUND_S),
        "blocks": blocks,
        "window": window,
        "echoed": received,
        "wrong_or_out_of_order": wrong,
        "throughput_Bps": round(received * block / seconds),
        "peak_rss_kb": rss,
    }


# ---------------------------------------------------------------------------
# 5. Idle.


SLEEP_FLOOR = r'''
import threading, time
def loop():                      # the main loop's 10 ms sleep, nothing else
    for _ in range(100 * SECONDS):
        time.sleep(0.010)
def drain():                     # the drain's 10 ms + 30 ms pause, nothing else
    for _ in range(25 * SECONDS):
        time.sleep(0.010)
        time.sleep(0.030)
threads = [threading.Thread(target=loop), threading.Thread(target=drain)]
[t.start() for t in threads]
[t.join() for t in threads]
'''


def sleep_floor(seconds):
    """CPU % of a process that only sleeps the way the design's two idle
    threads do (100 + 50 wake-ups a second): what the fixed timings cost on
    this machine before the program does any work."""
    proc = subprocess.Popen([sys.executable, "-c", "SECONDS = %d\n" % seconds + SLEEP_FLOOR])
    time.sleep(0.5)
    before = cpu_seconds(proc.pid)
    started = time.monotonic()
    time.sleep(seconds - 1.0)
    used = cpu_seconds(proc.pid) - before
    elapsed = time.monotonic() - started
    proc.wait(seconds + 10)
    return 100.0 * used / elapsed


def bench_idle(binary, workdir, seconds):
    floor = sleep_floor(seconds)
    prog = Program(binary, workdir, label="idle")
    try:
        time.sleep(1.0)
        before = prog.cpu()
        time.sleep(seconds)
        no_host = prog.cpu() - before
        host = Host()
        time.sleep(0.5)
        before = prog.cpu()
        time.sleep(seconds)
        silent_host = prog.cpu() - before
        host.close()
        rss = prog.peak_rss_kb()
        threads = len(os.listdir("/proc/%d/task" % prog.pid))
    finally:
        prog.stop()
    return {
        "seconds": seconds,
        "cpu_pct_no_host": round(100.0 * no_host / seconds, 3),
        "cpu_pct_silent_host": round(100.0 * silent_host / seconds, 3),
        "cpu_pct_sleep_floor": round(floor, 3),
        "listen_after_ms": ms(prog.listen_after_s),
        "peak_rss_kb": rss,
        "threads": threads,
    }


# ---------------------------------------------------------------------------
# The table.


def verdict(ok):
    return "met" if ok else "MISSED"


def table(results):
    rows = []

    def add(figure, value, reference, mark=""):
        rows.append((figure, value, reference, mark))

    r = results.get("init")
    if r:
        add("INIT round trip, stream closed (%d requests)" % r["requests"],
            "p50 %.1f / p99 %.1f / max %.1f ms" % (r["p50_ms"], r["p99_ms"], r["max_ms"]),
            "design bound %.0f ms (10 ms sleep + 40 ms drain)" % r["bound_ms"],
            verdict(r["p99_ms"] <= r["bound_ms"]))
    r = results.get("h2d")
    if r:
        for row in r["rows"]:
            rate = ("unpaced" if row["offered_Bps"] is None
                    else "paced %.2f MB/s" % (row["offered_Bps"] / 1e6))
            lossless = row["packets_lost"] == 0 and row["reordered"] == 0
            add("host -> DAQX, %d-byte packets, %s" % (r["packet_length"], rate),
                "%.0f pkt/s, %.2f MB/s through; lost %d of %d, reordered %d; "
                "%.3f CPU s/MB (socat %.3f, x%s)" % (
                    row["delivered_pps"], row["delivered_MBps"], row["packets_lost"],
                    row["packets_sent"], row["reordered"], row["cpu_s_per_MB"],
                    row["socat_cpu_s_per_MB"], row["cpu_ratio_to_socat"]),
                "no loss; CPU/MB <= 2x socat",
                verdict(lossless and (row["cpu_ratio_to_socat"] or 99) <= 2.0))
    r = results.get("d2h")
    if r:
        for row in r["rows"]:
            below_cap = row["offered_of_cap"] <= 1.0
            add("DAQX -> host, %d data pkt/s + %d acks/s (%.0f%% of cap)" % (
                row["daq_rate_pps"], row["provoked_acks_pps"], 100 * row["offered_of_cap"]),
                "%.0f B/s delivered (%.0f%% of cap); lost %d B; broken boundaries %d" % (
                    row["delivered_Bps"], 100 * row["delivered_of_cap"], row["bytes_lost"],
                    row["broken_boundaries_to_host"]),
                ("cap %.0f B/s; nothing lost below it" % r["drain_cap_Bps"]) if below_cap else
                "past the cap: oldest bytes lost, no packet cut",
                verdict(row["bytes_lost"] == 0) if below_cap else
                verdict(row["broken_boundaries_to_host"] == 0))
    r = results.get("tunnel")
    if r:
        add("tunnel echo, %d-byte blocks (%d round trips)" % (r["block_bytes"], r["round_trips"]),
            "p50 %.1f / p99 %.1f / max %.1f ms" % (r["p50_ms"], r["p99_ms"], r["max_ms"]),
            "design bound %.0f ms" % r["bound_ms"], verdict(r["p99_ms"] <= r["bound_ms"]))
        add("tunnel echo throughput (%d in flight)" % r["window"],
            "%.0f B/s; %d of %d echoed, %d wrong" % (r["throughput_Bps"], r["echoed"], r["blocks"],
                                                     r["wrong_or_out_of_order"]),
            "drain cap %.0f B/s" % DRAIN_CAP_BPS,
            verdict(r["echoed"] == r["blocks"] and r["wrong_or_out_of_order"] == 0))
    r = results.get("idle")
    if r:
        add("idle CPU, no host (%d s)" % r["seconds"], "%.3f%% of a core" % r["cpu_pct_no_host"],
            "<= 0.5%", verdict(r["cpu_pct_no_host"] <= 0.5))
        add("idle CPU, silent host (%d s)" % r["seconds"],
            "%.3f%% of a core" % r["cpu_pct_silent_host"], "<= 0.5%",
            verdict(r["cpu_pct_silent_host"] <= 0.5))
        add("design sleeps alone (100 + 50 wake-ups/s), this machine",
            "%.3f%% of a core" % r["cpu_pct_sleep_floor"], "floor set by design", "")
        add("start to port accepting", "%.0f ms" % r["listen_after_ms"], "-", "")
    peak = max([v.get("peak_rss_kb", 0) for v in results.values() if isinstance(v, dict)] +
               [row.get("peak_rss_kb", 0) for v in results.values() if isinstance(v, dict)
                for row in v.get("rows", [])] + [0])
    if peak:
        add("peak RSS of the program (all runs)", "%.1f MB" % (peak / 1024.0), "<= 40 MB",
            verdict(peak <= 40 * 1024))
    return rows


def render(rows):
    header = ("Figure", "Measured", "Reference", "Target")
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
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
    parser.add_argument("--sections", default="init,h2d,d2h,tunnel,idle")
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
               "machine": machine()}
    try:
        check_port_free()
        for section in sections:
            started = time.monotonic()
            if section == "init":
                results["init"] = bench_init(binary, workdir, 100 if quick else 1000)
            elif section == "h2d":
                results["h2d"] = bench_h2d(
                    binary, workdir,
                    rates=[250000, 500000, 1000000, 2000000, None] if not quick else [500000, None],
                    packet_length=253, packets_per_run=2000 if quick else 12000)
            elif section == "d2h":
                steps = [(2000, 0), (5000, 0), (10000, 0), (10000, 12000), (10000, 20000),
                         (10000, 40000)]
                results["d2h"] = bench_d2h(binary, workdir, steps[2:5] if quick else steps,
                                           warmup_s=1.0, window_s=2.0 if quick else 5.0)
            elif section == "tunnel":
                results["tunnel"] = bench_tunnel(binary, workdir, 40 if quick else 200,
                                                 300 if quick else 3000, 36)
            elif section == "idle":
                results["idle"] = bench_idle(binary, workdir, 3 if quick else 10)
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
