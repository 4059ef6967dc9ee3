"""`xelbdevmgrx capture` on a running bridge, through its control socket: into
a file, and live into tshark through a pipe. The same scripted session as the
--capture tests, read back with tshark and the dissector; SIGINT or SIGTERM
ends the capture with a whole pcap file."""

import os
import signal
import struct
import subprocess
import time

import pytest

from test_capture import check_capture, run_session, tee_into_reader

CLOSE = 2


def capture_client(folder, port, target, stdout=None):
    env = dict(os.environ, XELBDEVMGRX_RUNTIME_DIR=str(folder))
    return subprocess.Popen([os.environ["XELB_PROGRAM"], "capture", "--port", str(port), target],
                            env=env, stdout=stdout, stderr=subprocess.PIPE)


def device_closes(data):
    """How many device stream closes a (possibly still growing) pcap holds."""
    closes = 0
    at = 24
    while at + 16 <= len(data):
        caplen = struct.unpack_from("<I", data, at + 8)[0]
        frame = data[at + 16:at + 16 + caplen]
        if len(frame) < caplen:
            break
        # Raw IPv4; UDP (17) on port 38145 carries the device events.
        if len(frame) >= 28 + 2 and frame[9] == 17:
            header = (frame[0] & 0x0F) * 4
            if struct.unpack_from("!H", frame, header + 2)[0] == 38145:
                closes += frame[header + 8 + 1] == CLOSE
        at += 16 + caplen
    return closes


def written_so_far(pcap):
    """What the capture command has written; it makes the file at the
    first frame."""
    return pcap.read_bytes() if pcap.exists() else b""


def wait_for(predicate, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def attach(prog, client):
    """Waits until the bridge has attached the client's capture."""
    wait_for(lambda: "a live capture for process %d begins" % client.pid in prog.stderr()
             or client.poll() is not None, "the capture never began:\n" + prog.stderr())
    assert client.poll() is None, client.stderr.read().decode()


def capture_end(prog, client, timeout=30):
    """The rest of the bridge's line saying how client's live capture ended,
    once it is there."""
    marker = "the live capture of process %d ended after" % client.pid
    prog.wait_stderr(marker, timeout=timeout)
    return prog.stderr().split(marker, 1)[1].split("\n", 1)[0]


def assert_frames_dropped(prog, client):
    """Frames were dropped and counted: in this capture's channel, or (when
    the capture's writer fell behind first) in the capture's own queue."""
    ended = capture_end(prog, client)
    assert ("dropped: its reader did not keep up." in ended
            or "The capture dropped" in prog.stderr()), prog.stderr()[-3000:]


def test_capture_of_a_running_bridge_into_a_file(start_program, tshark, tmp_path):
    folder = tmp_path / "runtime"
    prog = start_program(XELBDEVMGRX_RUNTIME_DIR=folder)
    pcap = tmp_path / "live.pcap"
    client = capture_client(folder, prog.port, str(pcap))
    attach(prog, client)
    sent, received = run_session()
    # The host left: its session's streams close; then the capture is ended.
    wait_for(lambda: device_closes(written_so_far(pcap)) >= 2, "no closes recorded")
    client.send_signal(signal.SIGINT)
    assert client.wait(30) == 0
    message = client.stderr.read().decode()
    assert "frames written to %s; interrupted." % pcap in message, message
    check_capture(tshark, pcap, prog.port, sent, received)
    # The bridge goes on, and says how the capture ended.
    assert "dropped" not in capture_end(prog, client)
    assert prog.proc.poll() is None


def test_capture_to_standard_output_is_read_live(start_program, tshark, tmp_path):
    folder = tmp_path / "runtime"
    prog = start_program(XELBDEVMGRX_RUNTIME_DIR=folder)
    client = capture_client(folder, prog.port, "-", stdout=subprocess.PIPE)
    reader = subprocess.Popen(
        [tshark.binary, "-r", "-", "-l", "-X", "lua_script:" + tshark.script,
         "-d", "tcp.port==%d,xelblink" % prog.port, "-T", "fields", "-e", "_ws.col.Info"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=tshark.env)
    copy = tmp_path / "copy.pcap"
    threads, lines = tee_into_reader(client.stdout, copy, reader)
    try:
        attach(prog, client)
        sent, received = run_session()
        # Live: decoded while the bridge and the capture still run.
        wait_for(lambda: any("DEV read child" in line for line in lines),
                 "not seen live:\n" + "".join(lines))
        wait_for(lambda: sum("DEV close" in line for line in lines) >= 2,
                 "no closes seen:\n" + "".join(lines))
        assert prog.proc.poll() is None
    finally:
        client.send_signal(signal.SIGTERM)
        code = client.wait(30)
        for thread in threads:
            thread.join(60)
        reader.wait(60)
    assert code == 0, client.stderr.read().decode()
    assert reader.returncode == 0, reader.stderr.read().decode()
    assert any("INITREPLY" in line for line in lines), "".join(lines)
    check_capture(tshark, copy, prog.port, sent, received)


def test_a_capture_that_joins_a_served_host_carries_on_its_stream(start_program, tshark,
                                                                  tmp_path):
    # The host is served and its DAQX stream open before the capture joins:
    # the capture begins with the host's connection and the open stream.
    from hostlink import Host, init_request, open_controller
    folder = tmp_path / "runtime"
    prog = start_program(XELBDEVMGRX_RUNTIME_DIR=folder)
    host = Host()
    host.send(init_request(0))
    assert host.read_packet() is not None
    host.send(open_controller(1, 1))
    assert host.read_packet() is not None
    pcap = tmp_path / "joined.pcap"
    client = capture_client(folder, prog.port, str(pcap))
    attach(prog, client)
    late = init_request(5)
    host.send(late)
    answer = host.read_packet(timeout=10.0)
    assert answer is not None
    host.close()
    wait_for(lambda: device_closes(written_so_far(pcap)) >= 1, "no close recorded")
    client.send_signal(signal.SIGINT)
    assert client.wait(30) == 0
    # The late INIT went to the open DAQX stream, which was opened before
    # the capture began: its write and the device's answer are both there.
    infos = tshark.run(pcap, "-d", "tcp.port==%d,xelblink" % prog.port,
                       "-T", "fields", "-e", "_ws.col.Info")
    assert "DEV open DAQX" in infos, infos
    assert "DEV write DAQX" in infos and "DEV read DAQX" in infos, infos
    assert "INITREPLY" in infos, infos
    assert "[TCP Previous segment not captured]" not in infos, infos


def test_capture_with_nothing_running_exits_3(tmp_path):
    if not os.environ.get("XELB_PROGRAM"):
        pytest.skip("XELB_PROGRAM is not set (run through ctest)")
    env = dict(os.environ, XELBDEVMGRX_RUNTIME_DIR=str(tmp_path / "empty"))
    run = subprocess.run([os.environ["XELB_PROGRAM"], "capture", "--port", "29999",
                          str(tmp_path / "x.pcap")], env=env, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 3, run.stderr
    assert "no bridge runs on port 29999 for this user" in run.stderr


def test_a_bridge_that_stops_ends_the_capture_with_its_last_frames(start_program, tshark,
                                                                    tmp_path):
    from hostlink import Host, init_request, open_controller
    folder = tmp_path / "runtime"
    prog = start_program(XELBDEVMGRX_RUNTIME_DIR=folder)
    pcap = tmp_path / "until-stop.pcap"
    client = capture_client(folder, prog.port, str(pcap))
    attach(prog, client)
    host = Host()
    host.send(init_request(0))
    assert host.read_packet() is not None
    host.send(open_controller(1, 1))
    assert host.read_packet() is not None
    # The bridge stops with the host and its DAQX stream still there: the
    # shutdown's departure and close are the capture's last frames.
    assert prog.stop() == 0
    assert client.wait(30) == 0
    message = client.stderr.read().decode()
    assert "the bridge ended the capture" in message, message
    host.close()
    infos = tshark.run(pcap, "-d", "tcp.port==%d,xelblink" % prog.port,
                       "-T", "fields", "-e", "_ws.col.Info")
    assert "DEV open DAQX" in infos and "DEV close DAQX" in infos, infos
    assert "[FIN, ACK]" in infos, infos


def test_a_stalled_capture_reader_never_holds_the_bridge_up(start_program, tmp_path):
    # The capture command writes into a pipe nobody reads: it stops taking
    # frames, the bridge's channel for it fills and drops them, and the host
    # is served as before.
    from hostlink import Host, TYPE_ACK, open_controller, packet, CLASS_DAQ
    folder = tmp_path / "runtime"
    prog = start_program(XELBDEVMGRX_RUNTIME_DIR=folder, XELBSIM_DAQ_RATE=20000,
                         XELBSIM_DAQ_SIZE=253)
    client = capture_client(folder, prog.port, "-", stdout=subprocess.PIPE)
    try:
        attach(prog, client)
        host = Host()
        host.send(open_controller(1, 1))
        seen = 0
        deadline = time.monotonic() + 60
        # Far more frames than the pipe, the socket and the channel hold.
        while seen < 40000:
            assert time.monotonic() < deadline, "only %d packets in time" % seen
            assert host.read_packet(timeout=10.0) is not None
            seen += 1
        # A command still gets its acknowledge at once among the data.
        host.send(packet(CLASS_DAQ, 0x51, b"\x05\x00"))
        ack, _ = host.read_until(lambda p: p[0] == TYPE_ACK and p[5] == 0x51, timeout=10.0)
        assert ack is not None
        host.close()
    finally:
        client.kill()
        client.wait(30)
    assert_frames_dropped(prog, client)


class PcapStreamReader:
    """Reads a pcap stream from a pipe on a thread of its own once started:
    the time stamps of its records, as they arrive."""

    def __init__(self, pipe):
        self.pipe = pipe
        self.stamps = []
        self.thread = None

    def start(self):
        import threading
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        data = b""
        at = 24
        while True:
            chunk = self.pipe.read1(65536)
            if not chunk:
                return
            data += chunk
            while at + 16 <= len(data):
                seconds, micros, caplen = struct.unpack_from("<III", data, at)
                if at + 16 + caplen > len(data):
                    break
                self.stamps.append(seconds + micros / 1e6)
                at += 16 + caplen
            data, at = data[at:], 0

    def latest(self):
        return self.stamps[-1] if self.stamps else 0.0


def test_a_capture_reader_that_falls_behind_then_reads_again_gets_frames_again(start_program,
                                                                               tmp_path):
    # The reader stops long enough for the bridge's channel to fill and drop
    # frames, then reads again: frames made after it came back must arrive,
    # not only what had waited in the pipe, the socket and the channel.
    from hostlink import Host, open_controller
    folder = tmp_path / "runtime"
    prog = start_program(XELBDEVMGRX_RUNTIME_DIR=folder, XELBSIM_DAQ_RATE=20000,
                         XELBSIM_DAQ_SIZE=253)
    client = capture_client(folder, prog.port, "-", stdout=subprocess.PIPE)
    reader = PcapStreamReader(client.stdout)
    host = None
    try:
        attach(prog, client)
        host = Host()
        host.send(open_controller(1, 1))
        seen = 0
        deadline = time.monotonic() + 60
        while seen < 40000:  # far more frames than the pipe, the socket and the channel hold
            assert time.monotonic() < deadline, "only %d packets in time" % seen
            assert host.read_packet(timeout=10.0) is not None
            seen += 1
        back = time.time()
        reader.start()
        # The host keeps the stream flowing; frames stamped after the reader
        # came back must reach it.
        deadline = time.monotonic() + 60
        while reader.latest() < back + 1.0:
            assert time.monotonic() < deadline, (
                "no frame made after the reader came back arrived (%d frames read, the last "
                "stamped %.3f s before it came back)" % (len(reader.stamps),
                                                          back - reader.latest()))
            host.read_packet(timeout=10.0)
    finally:
        if host is not None:
            host.close()
        client.kill()
        client.wait(30)
    # The reader did fall behind: frames were dropped on its way.
    assert_frames_dropped(prog, client)
