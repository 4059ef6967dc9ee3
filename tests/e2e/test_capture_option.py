"""--capture at start-up: a file that cannot be opened fails the start (the
capture's contents are checked with tshark in tests/wireshark)."""

import subprocess


def test_a_capture_file_that_cannot_be_opened_fails_the_start(start_program, tmp_path):
    path = tmp_path / "no-such-folder" / "bridge.pcap"
    prog = start_program(wait_listen=False, args=["--capture", str(path)], exit_status=1)
    try:
        prog.proc.wait(60)
    except subprocess.TimeoutExpired:
        raise AssertionError("program did not end:\n" + prog.stderr())
    assert ("Cannot open the capture file %s: %s: No such file or directory." % (path, path)
            in prog.stderr()), prog.stderr()
    assert "Listening for hosts" not in prog.stderr()


def test_the_capture_file_is_created_and_emptied_at_start(start_program, tmp_path):
    path = tmp_path / "bridge.pcap"
    path.write_bytes(b"old contents " * 1000)
    prog = start_program(args=["--capture", str(path)])
    prog.wait_stderr("Capturing both sides to %s." % path)
    assert prog.stop() == 0
    data = path.read_bytes()
    assert data[:4] == bytes.fromhex("d4c3b2a1")  # a pcap file, little-endian, microseconds
    assert b"old contents" not in data
    assert len(data) == 24  # the header alone: no host came
