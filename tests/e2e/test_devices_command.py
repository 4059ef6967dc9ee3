"""`xelbdevmgrx devices`: the simulated library's devices, by type and name,
with nothing started: no manager, no lock, no display."""

import os
import re
import subprocess

import pytest

from conftest import program_binary

HEADING = "TYPE  KIND      NAME"


def run_devices(tmp_path, **env):
    """Runs `devices` with env added to the test's environment (a None value
    unsets the variable), without a display, in a runtime folder of its own."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)
    full_env = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    full_env["XDG_RUNTIME_DIR"] = str(runtime)
    for name, value in env.items():
        if value is None:
            full_env.pop(name, None)
        else:
            full_env[name] = value
    run = subprocess.run([program_binary(), "devices"], capture_output=True, text=True,
                         env=full_env, timeout=60, stdin=subprocess.DEVNULL)
    return run, runtime


LISTS = [
    ("several of a type, listed by type",
     "8:Serial B,5:Corvane X,10:DAQX X,3:Drell X,8:Serial A,11:Block Z,2:Two,4:Four",
     ["   2  sensor    Two", "   3  sensor    Drell X", "   4  sensor    Four",
      "   5  handheld  Corvane X", "   8  serial    Serial B", "   8  serial    Serial A",
      "  10  DAQX      DAQX X", "  11  serial    Block Z"]),
    ("the default devices", None,
     ["   3  sensor    Drell SIM 1", "   5  handheld  Corvane SIM 1",
      "   8  serial    Serial SIM 1", "  10  DAQX      DAQX SIM 1"]),
]


# The one line on standard error: which library file answered.
LIBRARY_LOADED = re.compile(r"devlib\(\d+\) : Device library loaded from \S*libxelb\.so\.\n")


@pytest.mark.parametrize("devices,expected", [(d, e) for _, d, e in LISTS],
                         ids=[name for name, _, _ in LISTS])
def test_lists_the_library_devices_without_a_display_or_a_lock(tmp_path, devices, expected):
    run, runtime = run_devices(tmp_path, XELBSIM_DEVICES=devices)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [HEADING] + expected
    assert LIBRARY_LOADED.fullmatch(run.stderr), run.stderr
    assert os.listdir(runtime) == []  # no single-instance lock, no socket, nothing


def test_nothing_attached(tmp_path):
    run, _ = run_devices(tmp_path, XELBSIM_DEVICES="")
    assert (run.returncode, run.stdout) == (0, "No devices attached.\n")
    assert LIBRARY_LOADED.fullmatch(run.stderr), run.stderr


def test_runs_beside_a_running_instance(start_program, tmp_path):
    prog = start_program()
    env = dict(os.environ, XDG_RUNTIME_DIR=str(prog.out_path.parent))
    env.pop("DISPLAY", None)
    run = subprocess.run([program_binary(), "devices"], capture_output=True, text=True,
                         env=env, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "another instance" not in run.stderr
    assert "Serial SIM 1" in run.stdout
    assert prog.listening()  # the running one is left alone


@pytest.mark.parametrize("env", [{"XELB_LIB": "/nonexistent/libxelb.so"},
                                 {"XELBSIM_FAIL": "init"}],
                         ids=["no library", "library start fails"])
def test_a_library_that_cannot_start_is_status_1(tmp_path, env):
    run, _ = run_devices(tmp_path, **env)
    assert run.returncode == 1
    assert run.stdout == ""
    assert "xelbdevmgrx: the device library could not be started.\n" in run.stderr
