"""The end-to-end suite's program fixture, and tshark with the dissector
under test.

The program is started as the end-to-end tests start it (tests/e2e/conftest.py),
headless on the simulated device; their host implementation (hostlink.py)
builds the packets."""

import importlib.util
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "e2e")
sys.path.insert(0, E2E)

_spec = importlib.util.spec_from_file_location("e2e_conftest", os.path.join(E2E, "conftest.py"))
_e2e = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_e2e)
start_program = _e2e.start_program  # the fixture, under its own name


class Tshark:
    """Decodes a pcap file with the dissector given on the command line."""

    def __init__(self, binary, script, home):
        self.binary = binary
        self.script = script
        # A home of its own: no per-user plugin copy is loaded beside the one
        # under test.
        self.env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"))

    def run(self, pcap, *args):
        cmd = [self.binary, "-r", str(pcap), "-X", "lua_script:" + self.script, *args]
        run = subprocess.run(cmd, capture_output=True, text=True, env=self.env, timeout=120)
        assert run.returncode == 0, run.stderr
        assert "Lua" not in run.stderr, run.stderr  # a script that failed to load or run
        return run.stdout

    def frames(self, pcap):
        """One dict per frame: number, tcp_len, to_system, stream (the TCP
        stream index), info and pdus (the dissector's tree of each packet, in
        order)."""
        packets = json.loads(self.run(pcap, "-T", "json", "--no-duplicate-keys"))
        info = {}
        for line in self.run(pcap, "-T", "fields", "-E", "separator=/t",
                             "-e", "frame.number", "-e", "_ws.col.Info").splitlines():
            number, _, text = line.partition("\t")
            info[int(number)] = text
        frames = []
        for packet in packets:
            layers = packet["_source"]["layers"]
            text = json.dumps(layers)
            assert "Lua Error" not in text, text
            number = int(layers["frame"]["frame.number"])
            pdus = layers.get("xelblink", [])
            if isinstance(pdus, dict):
                pdus = [pdus]
            frames.append({
                "number": number,
                "tcp_len": int(layers["tcp"]["tcp.len"]),
                "to_system": layers["tcp"]["tcp.dstport"] == "38144",
                "stream": int(layers["tcp"]["tcp.stream"]),
                "info": info[number],
                "pdus": pdus,
            })
        return frames


def installed_copy(binary):
    """The dissector file in Wireshark's system Lua plugin folder, if any."""
    out = subprocess.run([binary, "-G", "folders"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        label, _, path = line.partition(":")
        if label.strip() == "Global Lua Plugins":
            candidate = os.path.join(path.strip(), "xelblink.lua")
            if os.path.exists(candidate):
                return candidate
    return None


@pytest.fixture
def tshark(tmp_path):
    binary = os.environ.get("XELB_TSHARK")
    script = os.environ.get("XELB_DISSECTOR")
    if not binary or not script:
        pytest.skip("XELB_TSHARK / XELB_DISSECTOR are not set (run through ctest)")
    copy = installed_copy(binary)
    if copy:
        with open(copy, "rb") as a, open(script, "rb") as b:
            if a.read() != b.read():
                # Wireshark loads the installed copy first; the one under test
                # would then stay unregistered.
                pytest.fail("%s differs from %s and is loaded first: remove it to test the "
                            "dissector in this tree" % (copy, script))
    home = tmp_path / "home"
    home.mkdir()
    return Tshark(binary, script, home)
