"""Record once, replay anywhere: sessions recorded with --capture on the
simulated device are played back, the device side by the simulated library
(XELBSIM_REPLAY) and the host side by `xelbhost replay`, and must match byte
for byte; a changed host byte, a changed device byte and files that are not
captures of the program are each reported."""

import json
import os
import struct
import subprocess

import pytest

import conftest
from conftest import PORT, Program, host_tool, sanitizer_reports

DAQ_RATE = 1000  # DAQX data packets per second while recording
HELLO = b"hello"
SENSOR_WRITE = "0102030405060708"


def xelbhost(*args, timeout=120):
    return subprocess.run([host_tool(), "--port", str(PORT), *args], capture_output=True, text=True,
                          timeout=timeout)


def run_program(workdir, env, args=()):
    workdir.mkdir(parents=True, exist_ok=True)
    return Program(workdir, {k: str(v) for k, v in env.items()}, args=args)


def stop_checked(prog):
    code = prog.stop()
    err = prog.stderr()
    assert not sanitizer_reports(err), err[-20000:]
    assert code == 0, err
    return err


# Each recorded session: the simulator's settings and xelbhost's command
# line, or a list of them for hosts served one after the other.
SESSIONS = {
    # INIT, the Controller with the DAQX stream and its data, a serial
    # child's echo, a sensor child's reports and its answer, a session switch.
    "full": ({"XELBSIM_DAQ_RATE": DAQ_RATE, "XELBSIM_HID_RATE": 20},
             ["init", "controller", "open", "1", "open", "Serial SIM 1", "2",
              "send", "2", HELLO.hex(), "open", "Drell SIM 1", "3", "send", "3", SENSOR_WRITE,
              "monitor", "600", "switch", "monitor", "300", "send", "2", "776f726c64",
              "monitor", "200"]),
    # The library refuses every stream: the Controller (without its stream)
    # is open, the child's open is refused by the library.
    "refused": ({"XELBSIM_FAIL": "openstream"},
                ["init", "controller", "open", "1", "--no-stream", "open", "Serial SIM 1", "2",
                 "monitor", "100"]),
    # The library refuses every write: the child's open stands, its data is
    # refused (the host sees nothing of that, the status counts it).
    "refused writes": ({"XELBSIM_FAIL": "write"},
                       ["init", "controller", "open", "1", "--no-stream", "open", "Serial SIM 1",
                        "2", "send", "2", HELLO.hex(), "monitor", "200"]),
    # Two hosts, one after the other: the second opens a child and gets its
    # echo.
    "two hosts": ({}, [["init"],
                       ["init", "controller", "open", "1", "--no-stream", "open", "Serial SIM 1",
                        "2", "send", "2", HELLO.hex(), "monitor", "300"]]),
}


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """Records every session once: name -> capture file."""
    files = {}
    for name, (env, commands) in SESSIONS.items():
        folder = tmp_path_factory.mktemp("record-" + name)
        capture = folder / (name + ".pcap")
        prog = run_program(folder / "run", env, args=["--capture", str(capture)])
        try:
            for host in commands if isinstance(commands[0], list) else [commands]:
                run = xelbhost(*host)
                assert run.returncode == 0, run.stdout + run.stderr
        finally:
            stop_checked(prog)
        files[name] = capture
    return files


def bridge_status(runtime):
    """The status snapshot of the bridge whose runtime folder is runtime."""
    run = subprocess.run([conftest.program_binary(), "status", "--port", str(PORT), "--json"],
                         capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, XELBDEVMGRX_RUNTIME_DIR=str(runtime)))
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def replay(tmp_path, capture, speed="0", extra_env=None, host_args=(), status=None):
    """Plays capture on both sides; returns (xelbhost's run, the bridge's
    stderr). With status (a list), the bridge's status snapshot taken after
    the replay is appended to it."""
    env = {"XELBSIM_REPLAY": capture, "XELBSIM_REPLAY_SPEED": speed}
    env.update(extra_env or {})
    workdir = tmp_path / ("replay-%s" % speed)
    env["XELBDEVMGRX_RUNTIME_DIR"] = workdir / "runtime"  # its control socket
    prog = run_program(workdir, env)
    try:
        run = xelbhost("replay", str(capture), "--speed", speed, *host_args)
        if status is not None:
            status.append(bridge_status(env["XELBDEVMGRX_RUNTIME_DIR"]))
    finally:
        err = stop_checked(prog)
    return run, err


@pytest.mark.parametrize("session,speed", [("full", "0"), ("full", "1"), ("refused", "0")])
def test_a_recorded_session_replays_byte_for_byte(recordings, tmp_path, session, speed):
    run, err = replay(tmp_path, recordings[session], speed, host_args=("--json",))
    assert run.returncode == 0, run.stdout + run.stderr + err
    assert "replay diverged" not in err, err
    summary = json.loads(run.stdout.splitlines()[-1])["summary"]
    assert summary["matched"] is True and summary["differences"] == 0
    channels = summary["channels"]
    for counts in channels.values():
        assert counts["received"] == counts["recorded"], channels
    if session == "full":
        # Everything the session was made of came back: the data, both
        # children's answers and reports.
        assert channels["daqx"]["received"] >= DAQ_RATE // 2, channels
        assert channels["handle 2"]["received"] == 2, channels  # the two echoes
        assert channels["handle 3"]["received"] >= 5, channels  # reports and the answer
        # INIT, the Controller, both children, the switch.
        assert channels["answers"]["received"] == 5, channels
    else:
        assert set(channels) == {"answers"}, channels
        assert channels["answers"]["received"] == 3, channels  # INIT, open, refused open


def pcap_frames(data):
    """(offset of the frame's bytes, its length) for each frame of a pcap file."""
    frames = []
    at = 24
    while at + 16 <= len(data):
        caplen = struct.unpack_from("<I", data, at + 8)[0]
        frames.append((at + 16, caplen))
        at += 16 + caplen
    return frames


def frame_offset(data, want):
    """The file offset of the first frame payload byte sequence that want(frame) picks,
    and where in the file the frame starts."""
    for start, length in pcap_frames(data):
        frame = data[start:start + length]
        found = want(frame)
        if found is not None:
            return start + found
    raise AssertionError("no such frame in the recording")


def to_host_payload(frame, needle):
    """Where needle sits in a TCP frame that the bridge sent to the host."""
    if frame[9] != 6:
        return None
    header = (frame[0] & 15) * 4
    source_port = struct.unpack_from(">H", frame, header)[0]
    payload = header + (frame[header + 12] >> 4) * 4
    at = frame.find(needle, payload)
    return at if source_port == PORT and at >= 0 else None


def device_write(frame, needle):
    """Where needle sits in a device write datagram."""
    if frame[9] != 17:
        return None
    udp = (frame[0] & 15) * 4
    head = udp + 8
    if frame[head + 1] != 3:  # a write
        return None
    at = frame.find(needle, head + 12)
    return at if at >= 0 else None


def test_a_changed_host_byte_is_reported(recordings, tmp_path):
    data = bytearray(recordings["full"].read_bytes())
    at = frame_offset(data, lambda f: to_host_payload(f, HELLO))
    data[at + 4] ^= 0x01  # "hello" -> "helln" in the echo the host received
    changed = tmp_path / "host-changed.pcap"
    changed.write_bytes(bytes(data))
    run, err = replay(tmp_path, changed)
    assert "replay diverged" not in err, err  # the device side still matches
    assert run.returncode == 1, run.stdout + run.stderr
    difference = [l for l in run.stdout.splitlines() if not l.startswith("replay:")]
    assert len(difference) == 1, run.stdout
    line = difference[0]
    assert line.startswith("changed handle 2 #1: expected "), line
    assert ("helln".encode().hex() + ", received") in line and line.endswith(HELLO.hex()), line
    assert run.stdout.splitlines()[-1].endswith("1 differences."), run.stdout


def test_a_changed_device_byte_gives_the_divergence_line(recordings, tmp_path):
    data = bytearray(recordings["full"].read_bytes())
    at = frame_offset(data, lambda f: device_write(f, HELLO))
    data[at + 2] ^= 0x01  # the recorded write to the serial child: "hello" -> "hemlo"
    changed = tmp_path / "device-changed.pcap"
    changed.write_bytes(bytes(data))
    run, err = replay(tmp_path, changed)
    lines = [l for l in err.splitlines() if "replay diverged" in l]
    assert len(lines) == 1, err
    assert '"Serial SIM 1" write 1: recorded 68656d6c6f (5 bytes), written 68656c6c6f (5 bytes), '\
        "first difference at byte 2; the stream falls silent" in lines[0], lines[0]
    # Silent from then on: the host misses both echoes, nothing else.
    assert run.returncode == 1, run.stdout + run.stderr
    missing = [l for l in run.stdout.splitlines() if not l.startswith("replay:")]
    assert [l.split(":")[0] for l in missing] == ["missing handle 2 #1", "missing handle 2 #2"], \
        run.stdout


def ipv4_frames_only_tcp(data):
    """The recording without its device conversation (UDP frames)."""
    out = bytearray(data[:24])
    for start, length in pcap_frames(data):
        if data[start + 9] != 17:
            out += data[start - 16:start + length]
    return bytes(out)


def bad_files(recording):
    data = recording.read_bytes()
    frames = pcap_frames(data)
    ethernet = bytearray(data[:24])
    struct.pack_into("<I", ethernet, 20, 1)  # link type 1, Ethernet
    cut = frames[len(frames) // 2]
    return [
        ("not-pcap", b"this is not a capture\n" * 4, "not a capture file: "),
        ("ethernet", bytes(ethernet) + data[24:], "link type 1 (EN10MB), not raw IP"),
        ("no-device", ipv4_frames_only_tcp(data), "no device conversation"),
        ("cut", data[:cut[0] + cut[1] // 2], "frame %d: truncated dump file" % (len(frames) // 2 + 1)),
    ]


def test_a_file_that_is_not_a_capture_of_the_program_fails_the_start(recordings, tmp_path):
    for name, content, why in bad_files(recordings["full"]):
        path = tmp_path / (name + ".pcap")
        path.write_bytes(content)
        folder = tmp_path / name
        folder.mkdir()
        prog = Program(folder, {"XELBSIM_REPLAY": str(path)}, wait_listen=False)
        try:
            code = prog.proc.wait(60)
        except subprocess.TimeoutExpired:
            prog.stop()
            raise AssertionError(name + ": the program did not end:\n" + prog.stderr())
        err = prog.stderr()
        assert code == 1, name + ":\n" + err
        assert not sanitizer_reports(err), err
        assert "xelbsim: cannot replay %s: %s" % (path, why) in err, name + ":\n" + err
        if name != "no-device":  # the host side needs no device conversation
            run = xelbhost("replay", str(path))
            assert run.returncode == 2, name + ":\n" + run.stderr
            assert "xelbhost: cannot replay %s: %s" % (path, why) in run.stderr, run.stderr


def test_a_write_the_recording_shows_refused_is_refused_again(recordings, tmp_path):
    status = []
    run, err = replay(tmp_path, recordings["refused writes"], host_args=("--json",),
                      status=status)
    assert run.returncode == 0, run.stdout + run.stderr + err
    assert "replay diverged" not in err, err
    counters = status[0]["counters"]["since_start"]
    assert counters["device_writes_refused"] == 1, counters  # the child's data
    assert counters["device_writes"] == 0 and counters["device_bytes_written"] == 0, counters


def test_the_second_host_of_a_recording_replays_on_its_own(recordings, tmp_path):
    run, err = replay(tmp_path, recordings["two hosts"], host_args=("--host-index", "2", "--json"))
    assert run.returncode == 0, run.stdout + run.stderr + err
    assert "replay diverged" not in err, err
    summary = json.loads(run.stdout.splitlines()[-1])["summary"]
    assert summary["host"] == 2 and summary["matched"] is True, summary
    channels = summary["channels"]
    assert channels["handle 2"]["received"] == 1, channels  # the echo, the second host's
    assert channels["answers"]["received"] == 3, channels  # INIT, the Controller, the child
    run = xelbhost("replay", str(recordings["two hosts"]), "--host-index", "3")
    assert run.returncode == 2 and "it holds 2 host conversations" in run.stderr, run.stderr


def test_replay_usage_errors_and_a_missing_bridge(recordings):
    assert xelbhost("replay").returncode == 2
    run = xelbhost("replay", str(recordings["full"]), "--host-index", "2")
    assert run.returncode == 2 and "it holds 1 host conversations" in run.stderr, run.stderr
    # Nobody listens on the suite's port now.
    run = xelbhost("replay", str(recordings["full"]))
    assert run.returncode == 3 and "cannot connect" in run.stderr, run.stderr


def test_the_devices_command_lists_the_recorded_devices_and_the_handheld(recordings, tmp_path):
    env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path), XELBSIM_REPLAY=str(recordings["full"]))
    os.chmod(tmp_path, 0o700)
    run = subprocess.run([conftest.program_binary(), "devices"], capture_output=True, text=True,
                         env=env, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    listed = [line.split(None, 2) for line in run.stdout.splitlines()[1:] if line.strip()]
    # The handheld of XELBSIM_DEVICES' default, then the recorded streams'
    # devices; the Drell's type as it was opened.
    assert sorted((int(t), name) for t, _, name in listed) == [
        (3, "Drell SIM 1"), (5, "Corvane SIM 1"), (8, "Serial SIM 1"), (10, "DAQX SIM 1")], run.stdout
