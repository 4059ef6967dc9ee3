"""The host tool against the real program: a scripted session, decoded."""

import json
import os
import subprocess

import pytest

from conftest import PORT, host_tool, names_port


def xelbhost(*args, timeout=30):
    if not names_port(args) and "--help" not in args:
        args = ("--port", str(PORT)) + args  # the suite's port
    return subprocess.run([host_tool(), *args], capture_output=True, text=True, timeout=timeout)


def test_a_scripted_session_shows_every_reply_decoded(start_program):
    start_program()
    run = xelbhost("init", "controller", "open", "1", "open", "Serial SIM 1", "2",
                   "send", "2", "68656c6c6f", "monitor", "500")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    received = [l for l in lines if l.startswith("<- ")]
    assert any("INITREPLY" in l and "pattern=ok" in l and "sum=ok" in l for l in received), run.stdout
    acks = [l for l in received if "ACK cmd=0x70(open)" in l]
    assert len(acks) == 2, run.stdout
    assert any("handle=2" in l and 'data(5)=68656c6c6f "hello"' in l for l in received), run.stdout
    assert all("sum=ok" in l for l in received), run.stdout


def test_json_output_and_a_refusal(start_program):
    start_program()
    run = xelbhost("--json", "init", "daq", "05")
    assert run.returncode == 0, run.stderr
    objects = [json.loads(line) for line in run.stdout.splitlines()]
    refusal = [o for o in objects if o["dir"] == "in" and o.get("reply") == "refusal"]
    assert len(refusal) == 1
    assert refusal[0]["code"] == 48 and refusal[0]["meaning"] == "DAQX stream not open"
    assert refusal[0]["checksum_ok"] is True


def test_a_missing_reply_is_reported():
    # A peer that accepts and never answers.
    import socket
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    port = server.getsockname()[1]
    try:
        run = xelbhost("--port", str(port), "--wait", "200", "init")
    finally:
        server.close()
    assert run.returncode == 1
    assert "no reply to INIT within 200 ms" in run.stderr
    assert run.stdout.startswith("-> DAQ type=0x40 len=25 seq=0 sum=ok cmd=0x1a(INIT) pattern=ok")


def test_refusal_of_a_close_for_an_unknown_handle(start_program):
    start_program()
    run = xelbhost("--wait", "2000", "controller", "open", "1", "--no-stream", "close", "77")
    assert run.returncode == 0, run.stderr
    assert "REFUSAL cmd=0x71(close)" in run.stdout and "code=54 (handle in use, no such device, or the device could not be opened)" in run.stdout


def test_connection_refused_is_a_clear_error():
    run = xelbhost("--port", "1", "init")
    assert run.returncode == 3
    assert "cannot connect to 127.0.0.1:1" in run.stderr


def test_the_host_reaches_a_bridge_over_ipv6(start_program):
    if not os.path.exists("/proc/net/if_inet6"):
        pytest.skip("no IPv6 on this machine")
    start_program(args=["--listen", "::1", "--allow", "::1"])
    run = xelbhost("--host", "::1", "init")
    assert run.returncode == 0, run.stderr
    assert any(l.startswith("<- ") and "INITREPLY" in l and "pattern=ok" in l
               for l in run.stdout.splitlines()), run.stdout
