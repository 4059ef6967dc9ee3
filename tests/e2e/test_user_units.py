"""The packaged user units under a real systemd user manager: a start that
trying again cannot mend fails once, with a journal line that says why, and
is not restarted; a relative --capture path lands in the unit's state folder
and outlives the unit.

The manager runs in a mount namespace of the test's own (root only): a
private /run holds its runtime folder, the journal's sockets and the home
folder the units read their options from, so nothing of the machine's own
/run, home or services is touched. systemd-journald runs there too, and the
program's lines are read back from it."""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import free_port, program_binary, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
UNIT_SOURCES = os.path.join(HERE, "..", "..", "packaging")
SYSTEMD = "/lib/systemd/systemd"
JOURNALD = "/lib/systemd/systemd-journald"
HOME = "/run/xelbhome"  # inside the namespace
RUNTIME = "/run/user/%d" % os.getuid()
# The units' state folder, where systemd puts a user unit's StateDirectory=:
# ~/.local/state from systemd 254 on, ~/.config before (Debian 12 has 252).
STATE_FOLDERS = (HOME + "/.local/state/xelbdevmgrx", HOME + "/.config/xelbdevmgrx")
OPTIONS = HOME + "/.config/xelbdevmgrx"
START_BOUND_S = 120  # a unit's start under a sanitizer build on a loaded machine

# Sets up the namespace, starts journald and the user manager in it, and
# stays as the process whose namespace the test enters.
NAMESPACE_SETUP = r"""
set -e
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p "$RUNTIME" /run/systemd/system /run/systemd/journal /run/log "$HOME/.config/systemd/user"
chmod 0700 "$RUNTIME" "$HOME"
if [ -d /var/log/journal ]; then mount -t tmpfs tmpfs /var/log/journal; fi
"$JOURNALD" </dev/null >/run/journald.log 2>&1 &
echo $! > /run/journald.pid
until [ -S /run/systemd/journal/stdout ]; do sleep 0.1; done
XDG_RUNTIME_DIR="$RUNTIME" "$SYSTEMD" --user </dev/null >/run/manager.log 2>&1 &
echo $! > /run/manager.pid
echo ready
exec sleep 100000
"""


class UserManager:
    """A systemd user manager and journald in a private mount namespace."""

    def __init__(self):
        env = dict(os.environ, RUNTIME=RUNTIME, HOME=HOME, SYSTEMD=SYSTEMD, JOURNALD=JOURNALD)
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", NAMESPACE_SETUP],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            text=True, start_new_session=True)
        self.pids = []
        line = self.holder.stdout.readline()
        if line.strip() != "ready":
            err = self.holder.stderr.read()
            self.holder.wait()
            pytest.skip("no private mount namespace with a user manager here: " + err.strip())
        self.pids = [int(self.run(["cat", "/run/manager.pid"]).stdout),
                     int(self.run(["cat", "/run/journald.pid"]).stdout)]
        wait_for(lambda: self.run(["systemctl", "--user", "is-system-running"]).stdout.strip()
                 in ("running", "degraded"), "the user manager to run", timeout=START_BOUND_S)

    def run(self, args, input=None, check=False):
        """Runs args inside the namespace as a process of the user's session."""
        command = ["nsenter", "-t", str(self.holder.pid), "-m", "--",
                   "env", "XDG_RUNTIME_DIR=" + RUNTIME, "HOME=" + HOME, *args]
        result = subprocess.run(command, input=input, capture_output=True, text=True,
                                timeout=START_BOUND_S)
        if check:
            assert result.returncode == 0, "%s: %s%s" % (args, result.stdout, result.stderr)
        return result

    def write(self, path, text):
        self.run(["sh", "-c", 'mkdir -p "$(dirname "$1")" && cat > "$1"', "-", path],
                 input=text, check=True)

    def systemctl(self, *args):
        return self.run(["systemctl", "--user", "--no-pager", *args])

    def show(self, unit):
        """The unit's properties that tell a failed start from a restart."""
        out = self.systemctl("show", unit, "-p",
                             "ActiveState,SubState,Result,ExecMainStatus,NRestarts").stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def journal(self, unit):
        # A manager outside user@.service: journald files its units' lines
        # under _SYSTEMD_UNIT.
        return self.run(["journalctl", "--no-pager", "-o", "cat", "_SYSTEMD_USER_UNIT=" + unit,
                         "+", "_SYSTEMD_UNIT=" + unit]).stdout

    def close(self):
        for pid in self.pids:  # the manager first: it stops its units
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            deadline = time.monotonic() + START_BOUND_S
            while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
                time.sleep(0.1)
        os.killpg(self.holder.pid, signal.SIGKILL)
        self.holder.wait()


@pytest.fixture(scope="module")
def manager():
    if os.geteuid() != 0:
        pytest.skip("a user manager in a private mount namespace needs root")
    for tool in (SYSTEMD, JOURNALD, shutil.which("unshare"), shutil.which("nsenter"),
                 shutil.which("systemctl"), shutil.which("journalctl")):
        if tool is None or not os.path.exists(tool):
            pytest.skip("systemd, journald, unshare or nsenter is missing (scripts/install-deps.sh)")
    program_binary()
    user = UserManager()
    try:
        for name in ("xelbdevmgrx.service", "xelbdevmgrx@.service"):
            with open(os.path.join(UNIT_SOURCES, name)) as source:
                text = source.read()
            # As the install step fills it in, with the program under test.
            text = text.replace("@CMAKE_INSTALL_FULL_BINDIR@/xelbdevmgrx", program_binary())
            user.write(HOME + "/.config/systemd/user/" + name, text)
        # Some kernels (a VM without every /proc entry) cannot give a unit
        # these two protections: systemd then fails every start with status
        # 226/NAMESPACE. Only those that fail here on their own are left out,
        # in a drop-in; the rest of the sandbox stays as packaged.
        unsupported = [setting for setting in ("ProtectKernelTunables", "ProtectKernelLogs")
                       if user.run(["systemd-run", "--user", "--wait", "--quiet", "-p",
                                    setting + "=yes", "true"]).returncode != 0]
        # LeakSanitizer (the sanitizer builds) stops the threads with ptrace,
        # which the unit's system call filter refuses: its failure would end
        # every run with status 1.
        settings = "".join(s + "=no\n" for s in unsupported)
        settings += "Environment=ASAN_OPTIONS=detect_leaks=0\n"
        for name in ("xelbdevmgrx.service", "xelbdevmgrx@.service"):
            user.write("%s/.config/systemd/user/%s.d/machine.conf" % (HOME, name),
                       "[Service]\n" + settings)
        user.systemctl("daemon-reload")
        yield user
    finally:
        user.close()


def start_fails_once(manager, unit):
    """Starts unit, which must fail; returns its journal once the program's
    line is in it."""
    started = manager.systemctl("start", unit)
    assert started.returncode != 0, started.stdout + started.stderr + manager.journal(unit)
    state = manager.show(unit)
    # A restart would be pending now ("activating" / "auto-restart"): the
    # unit is failed instead, after one run that ended with status 4.
    assert (state["ActiveState"], state["SubState"], state["ExecMainStatus"],
            state["NRestarts"]) == ("failed", "failed", "4", "0"), "%s\n%s" % (
                state, manager.journal(unit))
    journal = {}

    def program_said_why():
        journal["text"] = manager.journal(unit)
        return "xelbdevmgrx: " in journal["text"]
    wait_for(program_said_why, "the program's line in the journal of " + unit)
    return journal["text"]


def test_second_instance_on_a_served_port_fails_once_with_a_journal_line(manager):
    port = free_port()
    for name in ("first", "second"):
        manager.write("%s/%s.options" % (OPTIONS, name),
                      "XELBDEVMGRX_OPTIONS=--port %d --quiet\n" % port)
    try:
        manager.systemctl("start", "xelbdevmgrx@first")
        assert manager.show("xelbdevmgrx@first")["ActiveState"] == "active", \
            manager.journal("xelbdevmgrx@first.service")
        journal = start_fails_once(manager, "xelbdevmgrx@second.service")
        assert ("xelbdevmgrx: another instance is already running for this user on port %d: "
                "this start is not tried again" % port) in journal, journal
        assert manager.show("xelbdevmgrx@first")["ActiveState"] == "active"
    finally:
        manager.systemctl("stop", "xelbdevmgrx@first", "xelbdevmgrx@second")
        manager.systemctl("reset-failed")


def test_missing_options_file_fails_once_naming_the_file(manager):
    journal = start_fails_once(manager, "xelbdevmgrx@nosuch.service")
    assert ("xelbdevmgrx: the options file %s/nosuch.options cannot be read (" % OPTIONS) \
        in journal, journal
    manager.systemctl("reset-failed")


def state_folder(manager, unit):
    """The folder the unit runs in, as its manager resolved it: the units'
    state folder."""
    shown = manager.systemctl("show", unit, "-p", "WorkingDirectory").stdout.strip()
    folder = shown.split("=", 1)[1]
    assert folder in STATE_FOLDERS, shown
    return folder


def test_relative_capture_lands_in_the_state_folder_and_outlives_the_unit(manager):
    port = free_port()
    manager.write(OPTIONS + "/capturing.options",
                  "XELBDEVMGRX_OPTIONS=--port %d --quiet --capture kept.pcap\n" % port)
    try:
        manager.systemctl("start", "xelbdevmgrx@capturing")
        state = state_folder(manager, "xelbdevmgrx@capturing")
        assert manager.show("xelbdevmgrx@capturing")["ActiveState"] == "active", \
            manager.journal("xelbdevmgrx@capturing.service")
    finally:
        manager.systemctl("stop", "xelbdevmgrx@capturing")
    header = manager.run(["od", "-A", "n", "-t", "x1", "-N", "4", state + "/kept.pcap"])
    assert header.returncode == 0, header.stderr + manager.journal("xelbdevmgrx@capturing.service")
    # A pcap file's magic number, in either byte order.
    assert header.stdout.split() in (["d4", "c3", "b2", "a1"], ["a1", "b2", "c3", "d4"],
                                     ["4d", "3c", "b2", "a1"], ["a1", "b2", "3c", "4d"]), header.stdout


def test_unwritable_capture_fails_once(manager):
    port = free_port()
    # The system's folders are read-only to the unit (as is all but its state
    # and runtime folders), though the test's user, root, may write them.
    target = "/usr/lib/xelbdevmgrx-capture-test.pcap"
    manager.write(OPTIONS + "/readonly.options",
                  "XELBDEVMGRX_OPTIONS=--port %d --quiet --capture %s\n" % (port, target))
    try:
        journal = start_fails_once(manager, "xelbdevmgrx@readonly.service")
    finally:
        if os.path.lexists(target):
            os.unlink(target)
    state = state_folder(manager, "xelbdevmgrx@readonly")
    assert re.search(r"xelbdevmgrx: cannot write the capture file %s \(.*\): this start is not "
                     r"tried again; a relative --capture path lands in %s" % (
                         re.escape(target), re.escape(state)), journal), journal
    manager.systemctl("reset-failed")
