"""Start-up says what happened: a libxelb.so beside the program that does
not load is reported (path and the loader's error) before the system's
library path is tried, and the banner names the file loaded; a symbolic link
planted at a lock's name is refused with its own line."""

import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import (PORT, PORT_FREE_WAIT_S, TSAN_SUPPRESSIONS, program_binary,
                      sanitizer_reports, start_refused_by_planted_lock, wait_port_free)
from test_planted_locks import device_lock_objects, leave_device_lock_behind

RUN_BOUND_S = 60


def run_serving(program, run_dir, env):
    """run_copy until the program listens: another program on this machine
    may hold the port or its device lock for a while."""
    deadline = time.monotonic() + PORT_FREE_WAIT_S
    while True:
        status, err = run_copy(program, run_dir, env, "Listening for hosts")
        if "ERROR initializing XelbDevMgr." not in err or time.monotonic() > deadline:
            return status, err
        time.sleep(1.0)


def run_copy(program, run_dir, env, wait_for):
    """Runs program headless until wait_for appears in its standard error (then
    SIGTERM) or it ends; (status, stderr)."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    full_env.update(env)
    full_env["XDG_RUNTIME_DIR"] = str(run_dir)
    full_env["QT_QPA_PLATFORM"] = "offscreen"
    full_env.setdefault("TSAN_OPTIONS", "suppressions=" + TSAN_SUPPRESSIONS)
    err_path = run_dir / "stderr.txt"
    wait_port_free()
    with open(err_path, "wb") as err_file:
        proc = subprocess.Popen([str(program), "--port", str(PORT)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err_file, env=full_env)
    deadline = time.monotonic() + RUN_BOUND_S
    try:
        while proc.poll() is None and wait_for not in err_path.read_text(errors="replace"):
            assert time.monotonic() < deadline, err_path.read_text(errors="replace")
            time.sleep(0.05)
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        status = proc.wait(RUN_BOUND_S)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return status, err_path.read_text(errors="replace")


@pytest.mark.parametrize("system_has_one", [True, False], ids=["system-path", "none"])
def test_a_broken_library_beside_the_program_is_reported(tmp_path, system_has_one):
    folder = tmp_path / "bin"
    folder.mkdir()
    program = folder / "xelbdevmgrx"
    shutil.copy2(program_binary(), program)
    beside = folder / "libxelb.so"
    beside.write_bytes(b"not a shared object\n")
    run_dir = tmp_path / "run"
    run_dir.mkdir(mode=0o700)
    simulated = os.path.join(os.path.dirname(os.path.realpath(program_binary())), "libxelb.so")
    # The loader's own search finds the simulated library there, or nothing.
    search = os.path.dirname(simulated) if system_has_one else str(tmp_path / "empty")
    env = {"XELB_LIB": "", "LD_LIBRARY_PATH": search}
    if system_has_one:
        status, err = run_serving(program, run_dir, env)
    else:
        status, err = run_copy(program, run_dir, env, "shutting down")
    fallback = ("Device library beside the program not loaded: %s: " % beside)
    assert fallback in err, err
    assert "; trying libxelb.so from the system's library path.\n" in err, err
    if system_has_one:
        assert status == 0, err
        loaded = "Device library loaded from %s.\n" % simulated
        assert loaded in err, err
        assert err.index(fallback) < err.index(loaded) < err.index("linked to libXelb version 02.08")
    else:
        assert status == 1, err
        # The error shown is the one of the file beside the program.
        assert "Device library not loaded: %s: " % beside in err, err
        assert "Device library loaded from" not in err
    assert not sanitizer_reports(err), err


def test_the_banner_names_the_library_loaded(start_program):
    prog = start_program()
    simulated = os.path.join(os.path.dirname(os.path.realpath(program_binary())), "libxelb.so")
    prog.wait_stderr("Device library loaded from %s.\n" % simulated)
    assert "not loaded" not in prog.stderr()


def test_a_symbolic_link_at_the_instance_lock_is_refused(tmp_path):
    run_dir = tmp_path / "run"
    run_dir.mkdir(mode=0o700)
    target = tmp_path / "elsewhere"
    target.write_text("")
    lock = os.path.join(instance_folder(), "__CXelbDevMgrXApp_mutex__.%d.lock" % PORT)
    os.makedirs(os.path.dirname(lock), mode=0o700, exist_ok=True)
    if os.path.lexists(lock):
        os.unlink(lock)
    os.symlink(target, lock)
    try:
        status, err = run_copy(program_binary(), run_dir, {}, "never printed")
    finally:
        os.unlink(lock)
    assert status == 1, err
    assert "Refusing the lock %s: it is a symbolic link.\n" % lock in err, err
    assert target.read_text() == ""
    assert not sanitizer_reports(err), err


def instance_folder():
    """Where the program keeps its single-instance locks, one per port."""
    runtime = "/run/user/%d" % os.getuid()
    if os.path.isdir(runtime) and os.stat(runtime).st_uid == os.getuid():
        return runtime
    return "/tmp/xelbdevmgrx-%d" % os.getuid()


def test_a_symbolic_link_at_the_device_lock_is_refused(start_program, tmp_path):
    objects = leave_device_lock_behind(start_program)
    assert objects, os.listdir("/dev/shm")
    moved = []
    try:
        for path in objects:
            os.rename(path, path + ".aside")
            moved.append(path)
            os.symlink(path + ".aside", path)
        err = start_refused_by_planted_lock(tmp_path / "planted")
        assert any("Refusing the lock %s: it is a symbolic link." % path in err
                   for path in objects), err
    finally:
        for path in moved:
            if os.path.islink(path):
                os.unlink(path)
            os.rename(path + ".aside", path)
