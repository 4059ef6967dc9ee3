"""`xelbdevmgrx status` through the control socket of a running bridge: the
JSON after a scripted session (the counts are what the test host sent and
received), the counts of a new host beginning again, the text for a person,
nothing running (exit status 3), and a process of another user refused by
the socket's peer check."""

import json
import os
import socket
import stat
import subprocess
import tempfile
import time

import pytest

import hostlink as hl
from conftest import PORT, free_port, program_binary

CONTROLLER, SERIAL, DRELL = 0x01020304, 2, 3
DAQ_COMMAND = hl.packet(hl.CLASS_DAQ, 0x44, b"\x05\x00")
ECHO = b"status echo"


def socket_path(folder, port=PORT):
    return os.path.join(str(folder), "xelbdevmgrx.%d.sock" % port)


def run_client(folder, *args, preexec=None, timeout=60):
    env = dict(os.environ, XELBDEVMGRX_RUNTIME_DIR=str(folder))
    return subprocess.run([program_binary(), *args], capture_output=True, text=True, env=env,
                          timeout=timeout, preexec_fn=preexec)


def status_json(folder, port=PORT):
    run = run_client(folder, "status", "--port", str(port), "--json")
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def wait_socket(folder, port=PORT, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not os.path.exists(socket_path(folder, port)):
        assert time.monotonic() < deadline, "no control socket in %s" % folder
        time.sleep(0.05)


def wait_status(folder, predicate, timeout=10.0):
    """The status once predicate holds (the bridge's threads count as they go)."""
    deadline = time.monotonic() + timeout
    while True:
        status = status_json(folder)
        if predicate(status):
            return status
        assert time.monotonic() < deadline, json.dumps(status, indent=2)
        time.sleep(0.05)


class CountingHost:
    """A host that keeps every byte and packet it sent and received."""

    def __init__(self):
        self.link = hl.Host()
        self.sent = []
        self.received = []
        self.bytes_out = 0

    def send(self, pkt, counts_as_packet=True):
        self.link.send(pkt)
        self.bytes_out += len(pkt)
        if counts_as_packet:
            self.sent.append(pkt)

    def expect(self, predicate):
        pkt = self.link.read_packet(timeout=10.0)
        assert pkt is not None and predicate(pkt), pkt
        self.received.append(pkt)
        return pkt


def refused_peer(port=PORT):
    """Connects from 127.0.0.2, outside the allow list; the bridge closes it."""
    peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    peer.bind(("127.0.0.2", 0))
    peer.settimeout(10)
    peer.connect(("127.0.0.1", port))
    assert peer.recv(16) == b""  # closed at once, never served
    peer.close()


def test_status_json_after_a_session(start_program, tmp_path):
    folder = tmp_path / "runtime"
    prog = start_program(args=["--allow", "127.0.0.1"], XELBDEVMGRX_RUNTIME_DIR=folder)
    wait_socket(folder)
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert stat.S_IMODE(os.lstat(socket_path(folder)).st_mode) == 0o600

    refused_peer()
    host = CountingHost()
    host.send(hl.init_request(7))
    host.expect(lambda p: p[0] == hl.TYPE_INIT_REPLY)
    host.send(hl.open_controller(CONTROLLER, seq=0x21))
    host.expect(lambda p: p[0] == hl.CLASS_TUNNEL and p[8] == hl.TYPE_ACK)
    host.send(DAQ_COMMAND)
    host.expect(lambda p: p[0] == hl.TYPE_ACK and p[5] == 0x44)
    host.send(hl.open_child(CONTROLLER, SERIAL, "Serial SIM 1", seq=0x22))
    host.expect(lambda p: p[0] == hl.CLASS_TUNNEL and p[8] == hl.TYPE_ACK)
    host.send(hl.open_child(CONTROLLER, DRELL, "Drell SIM 1", seq=0x23))
    host.expect(lambda p: p[0] == hl.CLASS_TUNNEL and p[8] == hl.TYPE_ACK)
    host.send(hl.tunnel(SERIAL, ECHO, seq=5))
    host.expect(lambda p: p == hl.tunnel(SERIAL, ECHO, seq=0))
    bad = bytearray(hl.packet(hl.CLASS_DAQ, 9, b"\x05"))
    bad[3] ^= 0xFF
    host.send(bytes(bad), counts_as_packet=False)
    prog.wait_stdout("BAD CHECKSUM")

    received_bytes = sum(len(p) for p in host.received)
    status = wait_status(folder, lambda s: s["counters"]["host"]["host_bytes_out"] >= received_bytes
                         and s["counters"]["host"]["bad_checksums"] == 1)
    assert status["version"] == 1

    program = status["program"]
    version = run_client(folder, "--version").stdout.split()[1]
    assert program["version"] == version
    assert program["pid"] == prog.proc.pid
    assert program["port"] == PORT and program["listen_address"] == "0.0.0.0"
    assert program["allow"] == ["127.0.0.1/32"]
    assert program["library"]["file"].endswith("libxelb.so")
    assert program["library"]["version"] != ""
    assert program["uptime_s"] >= 0 and program["started_at"] > 0

    assert status["host"]["connected"] is True
    assert status["host"]["address"] == "127.0.0.1"
    assert status["host"]["port"] == host.link.sock.getsockname()[1]
    assert status["host"]["served"] == 1 and status["host"]["refused"] == 1

    assert status["daqx"] == {"open": True, "device": "DAQX SIM 1"}
    controller = status["controller"]
    assert controller["open"] is True and controller["handle"] == CONTROLLER
    children = {c["handle"]: c for c in controller["children"]}
    assert set(children) == {SERIAL, DRELL}
    assert children[SERIAL]["name"] == "Serial SIM 1" and children[SERIAL]["type"] == 8
    assert children[DRELL]["name"] == "Drell SIM 1" and children[DRELL]["type"] == 3

    counts = status["counters"]["host"]
    assert counts["host_bytes_in"] == host.bytes_out
    assert counts["host_bytes_out"] == received_bytes
    assert counts["host_packets_in"] == len(host.sent)
    assert counts["host_packets_out"] == len(host.received)
    assert counts["inits"] == 1 and counts["bad_checksums"] == 1
    assert counts["misframed_bytes"] == 0
    assert counts["dropped_replies"] == 0 and counts["dropped_data"] == 0
    # The host's DAQX packet and its bytes for the serial child, nothing else.
    assert counts["device_writes"] == 2
    assert counts["device_bytes_written"] == len(DAQ_COMMAND) + len(ECHO)
    assert counts["device_writes_refused"] == 0
    # Since start-up: this host is the first, so the same counts.
    assert status["counters"]["since_start"]["host_bytes_in"] == host.bytes_out
    assert status["counters"]["since_start"]["inits"] == 1

    streams = {s["name"]: s for s in status["streams"]}
    assert streams["DAQX SIM 1"]["kind"] == "daqx"
    assert streams["DAQX SIM 1"]["writes"] == 1
    assert streams["DAQX SIM 1"]["bytes_written"] == len(DAQ_COMMAND)
    assert streams["DAQX SIM 1"]["bytes_read"] >= 7  # the acknowledge, at least
    assert streams["Serial SIM 1"]["kind"] == "child"
    assert streams["Serial SIM 1"]["bytes_written"] == len(ECHO)
    assert streams["Serial SIM 1"]["bytes_read"] == len(ECHO)
    assert "Drell SIM 1" in streams
    assert status["write_buffer"]["capacity"] == 4 * 1024 * 1024
    assert 0 <= status["write_buffer"]["used"] <= 4 * 1024 * 1024

    # The text for a person says the same.
    text = run_client(folder, "status", "--port", str(PORT))
    assert text.returncode == 0, text.stderr
    assert "Controller:  open, handle 0x01020304" in text.stdout
    assert "Serial SIM 1" in text.stdout and "Drell SIM 1" in text.stdout
    assert "DAQX stream: open (DAQX SIM 1)" in text.stdout
    assert "1 served, 1 refused" in text.stdout

    # The host leaves: everything of its session is closed; the next host's
    # counts begin again, the totals go on.
    host.link.close()
    after = wait_status(folder, lambda s: not s["host"]["connected"] and not s["daqx"]["open"]
                        and not s["controller"]["open"])
    assert after["streams"] == [] and after["controller"]["children"] == []
    second = hl.Host()
    second.send(hl.init_request(1))
    assert second.read_packet() == hl.init_reply(0, 1)
    now = wait_status(folder, lambda s: s["host"]["connected"]
                      and s["counters"]["host"]["host_bytes_out"] == 26)
    assert now["host"]["served"] == 2
    assert now["counters"]["host"]["host_bytes_in"] == len(hl.init_request(1))
    assert now["counters"]["host"]["inits"] == 1
    assert now["counters"]["since_start"]["inits"] == 2
    assert now["counters"]["since_start"]["host_bytes_in"] == host.bytes_out + 25
    second.close()


def test_status_with_nothing_running_exits_3(tmp_path):
    folder = tmp_path / "empty"
    for args in (["status", "--port", str(PORT)], ["status", "--port", str(PORT), "--json"]):
        run = run_client(folder, *args)
        assert run.returncode == 3, run.stderr
        assert run.stdout == ""
        assert "no bridge runs on port %d for this user" % PORT in run.stderr
    # A socket file left by a bridge that died is no bridge either.
    folder.mkdir(mode=0o700)
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(socket_path(folder))
    stale.close()
    run = run_client(folder, "status", "--port", str(PORT))
    assert run.returncode == 3, run.stderr


def test_status_names_the_ports_where_bridges_run(start_program, tmp_path):
    folder = tmp_path / "runtime"
    start_program(XELBDEVMGRX_RUNTIME_DIR=folder)
    wait_socket(folder)
    other = PORT + 1 if PORT < 32000 else PORT - 1
    run = run_client(folder, "status", "--port", str(other))
    assert run.returncode == 3
    assert "bridges run on port %d (give --port)" % PORT in run.stderr


RAW_CLIENT = """
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(20)
s.connect(sys.argv[1])
data = b""
try:
    s.sendall(b"status\\n")
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except (BrokenPipeError, ConnectionResetError):  # closed before or after the request
    pass
sys.stdout.write(data.decode())
"""


def test_the_control_socket_refuses_another_user(start_program):
    if os.geteuid() != 0:
        pytest.skip("needs root to run a client as another user")
    setpriv = "/usr/bin/setpriv"
    if not os.path.exists(setpriv):
        pytest.skip("setpriv (util-linux) is not installed")
    # A folder the other user may pass through, outside pytest's private one,
    # and a socket it may connect to: only the peer check is left to refuse it.
    folder = tempfile.mkdtemp(prefix="xelbdevmgrx-status-test-", dir="/tmp")
    try:
        os.chmod(folder, 0o711)
        prog = start_program(XELBDEVMGRX_RUNTIME_DIR=folder)
        wait_socket(folder)
        path = socket_path(folder)
        os.chmod(path, 0o666)
        nobody = 65534
        other = subprocess.run(
            [setpriv, "--reuid=%d" % nobody, "--regid=%d" % nobody, "--clear-groups",
             "/usr/bin/python3", "-c", RAW_CLIENT, path],
            capture_output=True, text=True, timeout=60)
        assert other.returncode == 0, other.stderr  # it connected, and was answered nothing
        assert other.stdout == ""
        prog.wait_stderr("Control socket: refused process")
        assert "of user %d: only this program's own user may ask." % nobody in prog.stderr()
        # The same client as the bridge's own user gets the status.
        own = subprocess.run(["/usr/bin/python3", "-c", RAW_CLIENT, path],
                             capture_output=True, text=True, timeout=60)
        assert json.loads(own.stdout)["program"]["pid"] == prog.proc.pid
        assert prog.stop() == 0
    finally:
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


def test_status_says_the_bridge_serves(start_program, tmp_path):
    folder = tmp_path / "runtime"
    start_program(XELBDEVMGRX_RUNTIME_DIR=folder)
    wait_socket(folder)
    # The loop's first pass may follow the socket by a moment: "starting".
    status = wait_status(folder, lambda s: s["state"] != "starting")
    assert status["state"] == "serving", status
    run = run_client(folder, "status", "--port", str(PORT))
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[1] == "State:       serving", run.stdout


def test_status_all_lists_every_bridge_of_the_user(start_program, tmp_path):
    folder = tmp_path / "runtime"
    run = run_client(folder, "status", "--all")
    assert (run.returncode, run.stdout) == (3, ""), run.stderr
    assert run.stderr == "xelbdevmgrx: no bridge runs for this user.\n"

    other = free_port()
    first = start_program(XELBDEVMGRX_RUNTIME_DIR=folder)
    second = start_program(port=other, XELBDEVMGRX_RUNTIME_DIR=folder)
    wait_socket(folder)
    wait_socket(folder, other)
    # A socket file left by a bridge that died is not listed.
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(os.path.join(str(folder), "xelbdevmgrx.1.sock"))
    stale.close()

    run = run_client(folder, "status", "--all", "--json")
    assert run.returncode == 0, run.stderr
    listed = json.loads(run.stdout)
    assert [(s["program"]["port"], s["program"]["pid"]) for s in listed] == sorted(
        [(PORT, first.proc.pid), (other, second.proc.pid)]), listed

    run = run_client(folder, "status", "--all")
    assert run.returncode == 0, run.stderr
    heads = [l for l in run.stdout.splitlines() if l.startswith("xelbdevmgrx ")]
    assert len(heads) == 2, run.stdout
    for prog in (first, second):
        assert "pid %d," % prog.proc.pid in run.stdout, run.stdout
        assert "port %d;" % prog.port in run.stdout, run.stdout
    assert "\n\nxelbdevmgrx " in run.stdout, run.stdout  # an empty line between them
