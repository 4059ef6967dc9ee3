"""What a user reads from the real program and from xelbhost: the line that
says the program is ready for hosts, a clean shutdown that reads as one, the
keep-awake notice once per run, the exit status of a host tool whose
connection ends early, and the words of refusal 54."""

import os
import re
import subprocess

import pytest

import hostlink as hl
from conftest import PORT, host_tool, names_port, wait_for

LISTENING = "\n Listening for hosts on 0.0.0.0:%d.\n" % PORT
KEEP_AWAKE_NOTICE = (") : Keep-awake is not available (no system bus): the machine may suspend "
                     "while the DAQX stream is open.\n")
# A system bus address where nothing can answer: keep-awake is refused on any machine.
NO_SYSTEM_BUS = "unix:path=/nonexistent/xelb-e2e-system-bus"
REFUSAL_54 = "code=54 (handle in use, no such device, or the device could not be opened)"


def xelbhost(*args, timeout=60):
    """xelbhost against the suite's port (unless args name one)."""
    if not names_port(args) and "--help" not in args:
        args = ("--port", str(PORT)) + args
    return subprocess.run([host_tool(), *args], capture_output=True, text=True, timeout=timeout)


def test_the_program_says_where_it_listens_once_it_does(start_program):
    prog = start_program()
    prog.wait_stderr(LISTENING)
    # Said once, and before the first host is served.
    hl.Host().close()
    prog.wait_stderr("Remote host closed socket.")
    err = prog.stderr()
    assert err.count("Listening for hosts") == 1, err
    assert re.search(r"devmgr\(\d+\) : " + re.escape(LISTENING), err), err
    assert err.index(LISTENING) < err.index("accept() succeeded"), err


@pytest.mark.parametrize("host", ["never", "came and left", "still connected"])
def test_a_clean_shutdown_reads_as_one(start_program, host):
    prog = start_program()
    if host == "came and left":
        hl.Host().close()
        prog.wait_stderr("Closed client socket with id")
    connected = hl.Host() if host == "still connected" else None
    if connected is not None:
        prog.wait_stderr("accept() succeeded")
    assert prog.stop() == 0, prog.stderr()
    if connected is not None:
        connected.close()
    err = prog.stderr()
    assert "XelbDevMgr is shutting down." in err and "CLOSING SOCKET:" in err, err
    # The program closed its own listening socket: not a failure of accept.
    assert "accept() failed" not in err, err
    assert "Error closing socket device" not in err, err


def test_keep_awake_refusal_is_said_once_per_run(start_program):
    prog = start_program(DBUS_SYSTEM_BUS_ADDRESS=NO_SYSTEM_BUS)
    for _ in range(2):  # two hosts, each opening the Controller with the DAQX stream
        run = xelbhost("init", "controller", "open", "1")
        assert run.returncode == 0, run.stderr
        assert "ACK cmd=0x70(open)" in run.stdout, run.stdout
    # Each host's close is traced after its Controller open (and keep-awake request) ended.
    wait_for(lambda: prog.stderr().count("Remote host closed socket.") == 2, "both hosts to leave")
    assert prog.stderr().count("Successfully opened DAQX device stream") == 2, prog.stderr()
    err = prog.stderr()
    assert err.count(KEEP_AWAKE_NOTICE) == 1, err
    assert err.count("keepawake_linux(") == 1, err


@pytest.mark.parametrize("monitor", [["monitor"], ["monitor", "60000"]],
                         ids=["until interrupted", "for a minute"])
def test_a_monitor_whose_connection_ends_exits_with_1(start_program, tmp_path, monitor):
    prog = start_program(XELBSIM_DAQ_RATE=5)
    out_path = tmp_path / "xelbhost.out"
    with open(out_path, "w") as out:
        tool = subprocess.Popen([host_tool(), "--port", str(PORT), "init", "controller", "open",
                                 "1", *monitor],
                                stdout=out, stderr=subprocess.PIPE, text=True)
    try:
        # The monitor runs once DAQX data arrives after the Controller's acknowledge.
        wait_for(lambda: "<- DAQ type=0x44" in out_path.read_text(), "DAQX data at the monitor")
        assert prog.stop() == 0, prog.stderr()
        _, err = tool.communicate(timeout=30)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
    assert tool.returncode == 1, err
    assert err == "xelbhost: the connection ended during monitor\n"
    assert "ACK cmd=0x70(open)" in out_path.read_text()


def test_help_gives_the_same_exit_status():
    run = xelbhost("--help")
    assert run.returncode == 0
    text = " ".join(run.stdout.split())
    assert "1 a reply was missing, or the connection ended" in text, run.stdout
    assert "before the command line was done, during any command, monitor included" in text, run.stdout


def test_refusal_54_names_every_cause(start_program):
    start_program()
    # The second open finds its handle in use.
    run = xelbhost("controller", "open", "1", "--no-stream",
                   "open", "Serial SIM 1", "2", "open", "Drell SIM 1", "2")
    assert run.returncode == 0, run.stderr
    refused = [l for l in run.stdout.splitlines() if "REFUSAL" in l]
    assert len(refused) == 1, run.stdout
    assert "cmd=0x70(open) req_seq=2" in refused[0] and REFUSAL_54 in refused[0], run.stdout


def pool_threads(pid):
    """Threads of the window toolkit's global thread pool in the process."""
    names = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as comm:
                names.append(comm.read().strip())
        except OSError:
            continue
    return [name for name in names if name == "Thread (pooled)"]


def test_no_toolkit_pool_thread_lingers_until_the_exit(start_program):
    """The dialog's first paint runs work on the toolkit's thread pool; those
    threads must be gone long before the program ends, or their clean-up
    races the exit (and the leak check at the exit)."""
    prog = start_program()
    prog.wait_stderr(LISTENING)
    hl.Host().close()
    prog.wait_stderr("Remote host closed socket.")
    wait_for(lambda: not pool_threads(prog.proc.pid), "the pool threads to end", timeout=10.0)
