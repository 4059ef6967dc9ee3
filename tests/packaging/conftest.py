"""The Debian package under test, built once per run and unpacked with dpkg -x.

XELB_DEB names a package file to check (what `make deb` built); otherwise
XELB_CPACK_CONFIG names a build folder's CPackConfig.cmake, and the package is
built from that folder (ctest)."""

import os
import re
import shutil
import signal
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
# A program under test that does not end in this time is stopped, and fails.
RUN_TIMEOUT_S = 30
STOP_TIMEOUT_S = 15


def project_version():
    """The version in the top CMakeLists.txt, e.g. "1.35"."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as lists:
        match = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", lists.read())
    assert match, "no project VERSION in CMakeLists.txt"
    return match.group(1)


def run(args, timeout=RUN_TIMEOUT_S, env=None, cwd=None):
    """Runs args in a process group of its own; returns (status, stdout, stderr).

    On time-out the whole group is stopped and the test fails, so a program that
    starts serving instead of answering never outlives the test."""
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, cwd=cwd,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # SIGTERM first: the program shuts down in order and frees the port.
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
        pytest.fail("%s did not end within %d s\nstdout:\n%s\nstderr:\n%s"
                    % (" ".join(args), timeout, out, err))
    return proc.returncode, out, err


@pytest.fixture(scope="session")
def version():
    return project_version()


@pytest.fixture(scope="session")
def deb(tmp_path_factory):
    """Path of the package file."""
    named = os.environ.get("XELB_DEB")
    if named:
        assert os.path.isfile(named), "XELB_DEB=%s: no such file" % named
        return named
    config = os.environ.get("XELB_CPACK_CONFIG")
    assert config, "set XELB_DEB (a package) or XELB_CPACK_CONFIG (a build's CPackConfig.cmake)"
    out_dir = tmp_path_factory.mktemp("cpack")
    status, out, err = run(["cpack", "--config", config, "-G", "DEB", "-B", str(out_dir)],
                           timeout=600)
    assert status == 0, "cpack failed:\n%s\n%s" % (out, err)
    debs = [name for name in os.listdir(out_dir) if name.endswith(".deb")]
    assert len(debs) == 1, "cpack made %s" % debs
    return os.path.join(out_dir, debs[0])


@pytest.fixture(scope="session")
def root(deb, tmp_path_factory):
    """The package's files unpacked with dpkg -x: the folder standing for /."""
    scratch = tmp_path_factory.mktemp("unpacked")
    status, out, err = run(["dpkg", "-x", deb, str(scratch)])
    assert status == 0, "dpkg -x failed:\n%s\n%s" % (out, err)
    return str(scratch)


@pytest.fixture(scope="session")
def program_env(tmp_path_factory):
    """Environment for the unpacked programs: no display, a private runtime folder."""
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "XELB_LIB"):
        env.pop(name, None)
    env["QT_QPA_PLATFORM"] = "offscreen"
    runtime = tmp_path_factory.mktemp("runtime")
    os.chmod(runtime, 0o700)
    env["XDG_RUNTIME_DIR"] = str(runtime)
    return env


def tool(name):
    """Path of a checking tool; the test fails when it is missing (scripts/install-deps.sh)."""
    path = shutil.which(name)
    assert path, "%s is not installed (scripts/install-deps.sh installs it)" % name
    return path
