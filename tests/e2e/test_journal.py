"""The real program under a stand-in for journald: standard error is the
stream that JOURNAL_STREAM names, and the program runs in a private mount
namespace where the test's own datagram socket is bind-mounted over
/run/systemd/journal/socket (libsystemd's fixed address), so every entry the
program sends reaches the test. Entries are read in the native journal
protocol: KEY=value lines, or KEY, a line feed, a 64-bit little-endian length,
the value and a line feed."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

import hostlink as hl
from conftest import (PORT, TSAN_SUPPRESSIONS, free_port, program_binary, sanitizer_reports,
                      wait_port_free)

# In the namespace: a tmpfs over /run/systemd (or /run, where systemd never
# ran) so that nothing of the machine's journal is touched, then the test's
# socket at journald's address; then the program, which keeps the process.
NAMESPACE_SCRIPT = (
    "set -e; "
    "if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; "
    "else mount -t tmpfs tmpfs /run; mkdir /run/systemd; fi; "
    "mkdir /run/systemd/journal; : > /run/systemd/journal/socket; "
    'mount --bind "$0" /run/systemd/journal/socket; exec "$@"')


def parse_entry(datagram):
    """The fields of one native-protocol datagram, as a dict of str."""
    fields = {}
    at = 0
    while at < len(datagram):
        end = datagram.index(b"\n", at)
        line = datagram[at:end]
        if b"=" in line:
            key, value = line.split(b"=", 1)
            at = end + 1
        else:
            key = line
            (length,) = struct.unpack_from("<Q", datagram, end + 1)
            start = end + 1 + 8
            value = datagram[start:start + length]
            assert datagram[start + length:start + length + 1] == b"\n", datagram
            at = start + length + 1
        fields[key.decode()] = value.decode(errors="replace")
    return fields


@pytest.fixture
def namespaces():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare(1) for a private mount namespace")
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /mnt"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no private mount namespace here: " + probe.stderr.strip())


class JournaledProgram:
    """The program in its namespace, its entries gathered as they come."""

    def __init__(self, tmp_path, args=(), port=PORT):
        self.socket_path = tmp_path / "journal.socket"
        self.journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.journal.bind(str(self.socket_path))
        self.journal.settimeout(0.2)
        read_end, write_end = os.pipe()
        status = os.fstat(write_end)
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "NOTIFY_SOCKET"):
            env.pop(name, None)
        env["XDG_RUNTIME_DIR"] = str(tmp_path)
        env.setdefault("TSAN_OPTIONS", "suppressions=" + TSAN_SUPPRESSIONS)
        env["JOURNAL_STREAM"] = "%d:%d" % (status.st_dev, status.st_ino)
        os.chmod(tmp_path, 0o700)
        self.out_path = tmp_path / "stdout.txt"
        wait_port_free(port=port)
        self.proc = subprocess.Popen(
            ["unshare", "-m", "sh", "-c", NAMESPACE_SCRIPT, str(self.socket_path),
             program_binary(), "--port", str(port), *args],
            stdout=open(self.out_path, "wb"), stderr=write_end, stdin=subprocess.DEVNULL,
            env=env)
        os.close(write_end)
        self.stream = b""  # what reached standard error as text
        self.reader = threading.Thread(target=self._read_stream, args=(read_end,))
        self.reader.start()
        self.entries = []

    def _read_stream(self, fd):
        with os.fdopen(fd, "rb") as stream:
            for chunk in iter(lambda: stream.read1(65536), b""):
                self.stream += chunk

    def _receive(self):
        try:
            self.entries.append(parse_entry(self.journal.recv(1 << 20)))
        except socket.timeout:
            pass

    def wait_entry(self, predicate, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            for entry in self.entries:
                if predicate(entry):
                    return entry
            if self.proc.poll() is not None and not self._pending():
                raise AssertionError("program ended without %s: %r / %r"
                                     % (what, self.entries, self.stream))
            if time.monotonic() > deadline:
                raise AssertionError("no entry for %s: %r / %r" % (what, self.entries, self.stream))
            self._receive()

    def _pending(self):
        before = len(self.entries)
        self._receive()
        return len(self.entries) > before

    def finish(self, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout)
        while self._pending():
            pass
        self.reader.join()
        self.journal.close()
        return code


def message(text):
    return lambda entry: entry.get("MESSAGE") == text


def starts(text):
    return lambda entry: entry.get("MESSAGE", "").startswith(text)


def test_every_trace_message_is_one_journal_entry(namespaces, tmp_path):
    prog = JournaledProgram(tmp_path)
    try:
        listening = prog.wait_entry(message("Listening for hosts on 0.0.0.0:%d." % PORT),
                                    "listening")
        host = hl.Host()
        host_end = host.sock.getsockname()[:2]
        bad = bytearray(hl.packet(hl.CLASS_DAQ, 2, b"\x21\x01"))
        bad[3] = (bad[3] + 1) & 0xFF
        host.send(bytes(bad) + hl.init_request(1))
        assert host.read_packet() == hl.init_reply(0, 1)
        host.close()
        discarded = prog.wait_entry(
            message("Discarded 6 host bytes that did not frame (bad checksum or length)."),
            "the discarded bytes")
    finally:
        code = prog.finish()
    assert code == 0, prog.stream
    assert not sanitizer_reports(prog.stream.decode(errors="replace")), prog.stream

    def only(predicate, what):
        found = [entry for entry in prog.entries if predicate(entry)]
        assert len(found) == 1, (what, prog.entries)
        return found[0]

    accepted = only(starts("accept() succeeded. Opening client socket with id "), "accept")
    version = only(starts("XelbDevMgr is linked to libXelb version "), "version")
    shutting = only(message("XelbDevMgr is shutting down."), "shutdown")
    # Priority, source file and line of each, as journalctl -p and -o verbose show them.
    for entry, priority, source in (
            (listening, "5", "core/devmgr.cpp"),
            (accepted, "5", "framework/serversocketreceive_posix.cpp"),
            (discarded, "4", "protocol/discarded.cpp"),
            (version, "6", "core/devmgr.cpp"),
            (shutting, "5", "core/devmgr.cpp")):
        assert entry["PRIORITY"] == priority, entry
        assert entry["CODE_FILE"] == source, entry
        assert entry["CODE_LINE"].isdigit() and int(entry["CODE_LINE"]) > 0, entry
        assert entry["SYSLOG_IDENTIFIER"] == "xelbdevmgrx", entry
    assert accepted["MESSAGE"].endswith(" for host %s:%d." % host_end), accepted
    # Every entry is one message without the line breaks around it.
    for entry in prog.entries:
        assert entry["PRIORITY"] in ("3", "4", "5", "6"), entry
        text = entry["MESSAGE"]
        assert text == text.strip(), entry
    # Nothing of the trace went to the stream as text.
    assert b"devmgr(" not in prog.stream and b"Listening" not in prog.stream, prog.stream


def test_a_failed_start_is_journaled_as_errors(namespaces, tmp_path):
    # Bound, not listening, on a port no connection has used: the program's
    # bind fails.
    port = free_port()
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("0.0.0.0", port))
    try:
        prog = JournaledProgram(tmp_path, port=port)
        bind = prog.wait_entry(message("bind() failed: Address already in use."), "bind")
        last = prog.wait_entry(starts("xelbdevmgrx: cannot listen on 0.0.0.0 port %d: "
                                      "Address already in use." % port), "the last line")
        code = prog.finish()
    finally:
        holder.close()
    assert code == 1, prog.stream
    assert (bind["PRIORITY"], bind["CODE_FILE"]) == (
        "3", "framework/gserversocketdevice_posix.cpp"), bind
    assert (last["PRIORITY"], last["CODE_FILE"]) == ("3", "shell/xelbdevmgrxapp.cpp"), last
    assert not sanitizer_reports(prog.stream.decode(errors="replace")), prog.stream


# A namespace where journald's socket is missing: a tmpfs over /run/systemd
# (or /run) and nothing in it.
NO_JOURNAL_SCRIPT = (
    "set -e; "
    "if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; "
    "else mount -t tmpfs tmpfs /run; fi; "
    'exec "$@"')


def test_without_a_journal_socket_every_line_is_text(namespaces, tmp_path):
    # JOURNAL_STREAM names standard error, but no journald listens: every
    # line of a failed start, its last line included, reaches the stream.
    port = free_port()
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("0.0.0.0", port))
    read_end, write_end = os.pipe()
    status = os.fstat(write_end)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path),
               JOURNAL_STREAM="%d:%d" % (status.st_dev, status.st_ino))
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "NOTIFY_SOCKET"):
        env.pop(name, None)
    env.setdefault("TSAN_OPTIONS", "suppressions=" + TSAN_SUPPRESSIONS)
    os.chmod(tmp_path, 0o700)
    try:
        proc = subprocess.Popen(
            ["unshare", "-m", "sh", "-c", NO_JOURNAL_SCRIPT, "sh", program_binary(),
             "--port", str(port)],
            stdout=subprocess.DEVNULL, stderr=write_end, stdin=subprocess.DEVNULL, env=env)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as stream:
            text = stream.read().decode(errors="replace")
        code = proc.wait(60)
    finally:
        holder.close()
    assert code == 1, text
    assert "bind() failed: Address already in use." in text, text
    assert ("xelbdevmgrx: cannot listen on 0.0.0.0 port %d: Address already in use." % port
            in text), text
    assert not sanitizer_reports(text), text
