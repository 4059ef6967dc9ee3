"""Several bridges on one machine, each on its own port; the one plain line
that ends a start that cannot succeed; IPv6; and the readiness a service
manager waits for."""

import os
import socket
import subprocess
import time

import pytest

import hostlink as hl
from conftest import (DEFAULT_PORT, PORT, TSAN_SUPPRESSIONS, Program, free_port,
                      listening_inodes, program_binary, sanitizer_reports)

WAIT_S = 60.0  # generous bound for a program to end by itself


def serve_init(host, seq):
    host.send(hl.init_request(seq))
    assert host.read_packet() == hl.init_reply(0, seq)


def run_to_end(args, env=None, runtime_dir=None):
    """The program run to its own end, headless unless env says otherwise;
    (status, stderr)."""
    full_env = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    if runtime_dir is None:
        full_env.pop("XDG_RUNTIME_DIR", None)
    else:
        full_env["XDG_RUNTIME_DIR"] = str(runtime_dir)
    full_env.pop("NOTIFY_SOCKET", None)
    full_env.pop("INVOCATION_ID", None)  # the suite may itself run under systemd
    full_env.setdefault("TSAN_OPTIONS", "suppressions=" + TSAN_SUPPRESSIONS)
    full_env.update(env or {})
    run = subprocess.run([program_binary(), *args], capture_output=True, text=True,
                         env=full_env, stdin=subprocess.DEVNULL, timeout=WAIT_S)
    assert not sanitizer_reports(run.stderr), run.stderr
    return run.returncode, run.stderr


def last_line(text):
    lines = text.rstrip("\n").split("\n")
    return lines[-1]


# --- several instances ------------------------------------------------------------------

def test_two_bridges_on_two_ports_serve_two_hosts_at_once(start_program):
    other_port = free_port()
    first = start_program()
    second = start_program(port=other_port)
    one = hl.Host(port=PORT)
    two = hl.Host(port=other_port)
    first.wait_stderr("accept() succeeded")
    second.wait_stderr("accept() succeeded")
    # Both served while both stay connected, each by its own program.
    for seq in (1, 2):
        serve_init(one, seq)
        serve_init(two, seq)
    # The dumps are written by the program's own output thread: wait for both.
    for prog in (first, second):
        deadline = time.monotonic() + WAIT_S
        while prog.stdout().count("Input from Host - INIT:") < 2:
            assert time.monotonic() < deadline, prog.stdout()
            time.sleep(0.05)
        assert prog.stdout().count("Input from Host - INIT:") == 2
    one.close()
    two.close()


@pytest.mark.parametrize("runtime_dir", ["same", "different", "unset"])
def test_a_second_start_on_the_same_port_is_refused_with_its_line(start_program, tmp_path,
                                                                   runtime_dir):
    first = start_program()
    folder = {"same": first.out_path.parent, "different": tmp_path, "unset": None}[runtime_dir]
    status, err = run_to_end(["--port", str(PORT)], {"QT_QPA_PLATFORM": "offscreen"}, folder)
    assert status == 0, err
    assert err == ("xelbdevmgrx: another instance is already running for this user on port %d.\n"
                   % PORT)
    assert first.proc.poll() is None
    serve_init(hl.Host(), 1)


# Started by systemd (either variable set), the second start is a failure
# that a restart cannot mend: status 4, which the units do not restart, and
# a line that says what to do.
@pytest.mark.parametrize("variable", ["INVOCATION_ID", "NOTIFY_SOCKET"])
def test_a_second_start_under_systemd_fails_with_the_status_not_restarted(start_program, tmp_path,
                                                                          variable):
    first = start_program()
    value = "0123456789abcdef0123456789abcdef" if variable == "INVOCATION_ID" else str(
        tmp_path / "no-manager-listens")
    status, err = run_to_end(["--port", str(PORT)], {"QT_QPA_PLATFORM": "offscreen", variable: value},
                             first.out_path.parent)
    assert status == 4, err
    assert err == ("xelbdevmgrx: another instance is already running for this user on port %d: "
                   "this start is not tried again; stop that instance, or give this one a port of "
                   "its own (--port), then start it again.\n" % PORT), err
    assert first.proc.poll() is None
    serve_init(hl.Host(), 1)


def test_device_chooses_the_corvane_by_name(start_program):
    devices = "5:Corvane SIM 1,5:Corvane SIM 2,10:DAQX SIM 1"
    prog = start_program(args=["--device", "Corvane SIM 2"], XELBSIM_DEVICES=devices)
    host = hl.Host()
    serve_init(host, 1)
    host.close()
    # The name may come from the environment too (the units pass options as
    # words split at spaces).
    port = free_port()
    by_env = start_program(port=port, XELBSIM_DEVICES=devices, XELBDEVMGRX_DEVICE="Corvane SIM 2")
    serve_init(hl.Host(port=port), 1)
    for program in (prog, by_env):
        assert "ERROR initializing" not in program.stderr(), program.stderr()


# --- clear failures: (cause, what the last line says, status) ---------------------------

def hold_port(port):
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", port))
    holder.listen(1)
    return holder


FAILURES = [
    ("port taken", [], {}, "xelbdevmgrx: cannot listen on 0.0.0.0 port {port}: Address already "
     "in use. Another program serves that port: stop it, or give this one another port with "
     "--port."),
    ("listen address not local", ["--listen", "192.0.2.1"], {},
     "xelbdevmgrx: cannot listen on 192.0.2.1 port {port}: Cannot assign requested address. "
     "Give --listen an address of this machine."),
    ("device not attached", ["--device", "Corvane SIM 9"], {},
     "xelbdevmgrx: no Corvane named \"Corvane SIM 9\" is attached: attach it, or give --device "
     "the name of one that is."),
    ("device library missing", [], {"XELB_LIB": "/nonexistent/libxelb.so"},
     "xelbdevmgrx: the device library libxelb.so could not be started (the lines above say why): "
     "install it beside the program or on the library path, or name it with XELB_LIB."),
]


@pytest.mark.parametrize("cause,args,env,line", FAILURES, ids=[row[0] for row in FAILURES])
def test_a_start_that_fails_ends_with_one_plain_line_and_status_1(cause, args, env, line):
    port = free_port()
    holder = hold_port(port) if cause == "port taken" else None
    try:
        status, err = run_to_end(["--headless", "--port", str(port), *args], env)
    finally:
        if holder is not None:
            holder.close()
    assert status == 1, err
    # The cause comes last, after the trace lines, which stay.
    assert last_line(err) == line.format(port=port), err
    assert "ERROR initializing XelbDevMgr." in err
    assert err.index("XelbDevMgr is shutting down.") < err.index(last_line(err))
    # Never said to be listening when the start-up failed.
    assert "Listening for hosts" not in err, err
    if cause == "port taken":
        assert "Error opening device with id IPAddr=0.0.0.0;Port=%x\n" % port in err, err


@pytest.mark.parametrize("variable,value", [("DISPLAY", ":97"), ("DISPLAY", "127.0.0.1:97"),
                                            ("WAYLAND_DISPLAY", "wayland-97")])
def test_a_display_that_does_not_answer_runs_headless_and_says_so(start_program, variable,
                                                                   value):
    prog = start_program(**{variable: value, "QT_QPA_PLATFORM": ""})
    serve_init(hl.Host(), 1)
    assert prog.proc.poll() is None
    line = ("xelbdevmgrx: no display answers at %s=%s: running headless (no dialog, no tray "
            "icon); unset it or give --headless to start headless without this line.\n"
            % (variable, value))
    assert prog.stderr().count(line) == 1, prog.stderr()
    # Ends as any served program does: status 0 (checked by the fixture).


# --- IPv6 ---------------------------------------------------------------------------------

def ipv6_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


needs_ipv6 = pytest.mark.skipif(not ipv6_available(), reason="no IPv6 loopback on this machine")


@needs_ipv6
def test_listen_on_ipv6_loopback_with_an_ipv6_allow_list(start_program):
    prog = start_program(args=["--listen", "::1", "--allow", "::1"])
    prog.wait_stderr("\n Listening for hosts on [::1]:%d.\n" % PORT)
    host = hl.Host(sock=hl.connect(address="::1"))
    serve_init(host, 1)
    prog.wait_stderr("accept() succeeded")
    host.close()
    with pytest.raises(OSError):
        hl.connect(address="127.0.0.1")  # IPv4 is not listened on


@needs_ipv6
def test_dual_stack_matches_ipv4_peers_against_ipv4_entries(start_program):
    # :: takes both families; the IPv4 host comes in as ::ffff:127.0.0.1 and
    # is allowed by the IPv4 entry; the IPv6 host has no entry of its own.
    prog = start_program(args=["--listen", "::", "--allow", "127.0.0.1"])
    prog.wait_stderr("\n Listening for hosts on [::]:%d.\n" % PORT)
    refused = hl.connect(address="::1")
    refused_port = refused.getsockname()[1]
    prog.wait_stderr("\n Refused host [::1]:%d: not an allowed address.\n" % refused_port)
    refused.close()
    host = hl.Host(sock=hl.connect(address="127.0.0.1"))
    serve_init(host, 1)
    host.close()
    prog.stop()  # its trace lines are written by their own thread: all of them, then
    assert prog.stderr().count("accept() succeeded") == 1, prog.stderr()


# --- readiness for a service manager --------------------------------------------------

def test_ready_is_sent_only_once_the_port_accepts(start_program, tmp_path):
    # The test stands in for systemd: a datagram socket named by NOTIFY_SOCKET.
    path = str(tmp_path / "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(path)
    notify.settimeout(30.0)
    prog = start_program(wait_listen=False, NOTIFY_SOCKET=path)
    message = notify.recv(4096).decode()
    # At the moment READY=1 arrives the port already accepts a host.
    accepted = socket.create_connection(("127.0.0.1", PORT), timeout=5.0)
    assert message.split("\n") == ["READY=1", "STATUS=Serving hosts on 0.0.0.0:%d" % PORT]
    host = hl.Host(sock=accepted)
    serve_init(host, 1)
    host.close()
    assert prog.stop() == 0
    assert notify.recv(4096).decode() == "STOPPING=1"
    notify.close()


def test_a_failed_start_never_says_ready(tmp_path):
    path = str(tmp_path / "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(path)
    status, err = run_to_end(["--headless", "--port", str(free_port())],
                             {"NOTIFY_SOCKET": path, "XELB_LIB": "/nonexistent/libxelb.so"})
    assert status == 1, err
    notify.settimeout(0.5)
    messages = []
    try:
        while True:
            messages.append(notify.recv(4096).decode())
    except socket.timeout:
        pass
    notify.close()
    assert messages == ["STOPPING=1"], messages


# --- the default port ---------------------------------------------------------------------

def test_without_port_the_program_listens_on_38144(tmp_path):
    # The one test that needs the default port: skipped while another program
    # of this machine serves it, or another instance of this user holds it
    # (the installed bridge, say).
    if listening_inodes(DEFAULT_PORT):
        pytest.skip("port %d is served by another program on this machine" % DEFAULT_PORT)
    prog = Program(tmp_path, {}, wait_listen=False, port=DEFAULT_PORT)
    try:
        deadline = time.monotonic() + WAIT_S
        while not prog.listening():
            if prog.proc.poll() is not None:
                if "another instance is already running" in prog.stderr():
                    pytest.skip("another instance of this user holds port %d" % DEFAULT_PORT)
                if "port %d: Address already in use" % DEFAULT_PORT in prog.stderr():
                    # Another program took the port after the look above.
                    pytest.skip("port %d is served by another program on this machine"
                                % DEFAULT_PORT)
                raise AssertionError("program ended at start:\n" + prog.stderr())
            assert time.monotonic() < deadline, "program does not listen:\n" + prog.stderr()
            time.sleep(0.05)
        prog.wait_stderr("\n Listening for hosts on 0.0.0.0:%d.\n" % DEFAULT_PORT)
        serve_init(hl.Host(port=DEFAULT_PORT), 1)
    finally:
        code = prog.stop()
    assert not sanitizer_reports(prog.stderr()), prog.stderr()
    assert code == 0, prog.stderr()
