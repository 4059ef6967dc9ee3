"""The Debian packages under test, built once per run and unpacked with dpkg -x.

XELB_DEB_DIR names a folder holding the package files to check (what `make
deb` built); otherwise XELB_CPACK_CONFIG names a build folder's
CPackConfig.cmake, and the packages are built from that folder (ctest)."""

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


# The packages `make deb` makes: the bridge, and the window that needs it.
PACKAGES = ("xelbdevmgrx", "xelbdevmgrx-gui")


@pytest.fixture(scope="session")
def debs(tmp_path_factory):
    """Path of each package file, by package name."""
    named = os.environ.get("XELB_DEB_DIR")
    if named:
        assert os.path.isdir(named), "XELB_DEB_DIR=%s: no such folder" % named
        out_dir = named
    else:
        config = os.environ.get("XELB_CPACK_CONFIG")
        assert config, ("set XELB_DEB_DIR (a folder of packages) or XELB_CPACK_CONFIG "
                        "(a build's CPackConfig.cmake)")
        out_dir = str(tmp_path_factory.mktemp("cpack"))
        status, out, err = run(["cpack", "--config", config, "-G", "DEB", "-B", out_dir],
                               timeout=600)
        assert status == 0, "cpack failed:\n%s\n%s" % (out, err)
    found = {}
    for name in sorted(os.listdir(out_dir)):
        if name.endswith(".deb"):
            found[name.split("_", 1)[0]] = os.path.join(out_dir, name)
    assert sorted(found) == sorted(PACKAGES), "packages made: %s" % sorted(found)
    return found


@pytest.fixture(scope="session")
def deb(debs):
    """Path of the bridge's package file."""
    return debs["xelbdevmgrx"]


def unpack(deb, folder):
    status, out, err = run(["dpkg", "-x", deb, str(folder)])
    assert status == 0, "dpkg -x failed:\n%s\n%s" % (out, err)


@pytest.fixture(scope="session")
def roots(debs, tmp_path_factory):
    """Each package's files alone, unpacked with dpkg -x: package -> the folder standing for /."""
    folders = {}
    for package, path in debs.items():
        folder = tmp_path_factory.mktemp("unpacked-" + package)
        unpack(path, folder)
        folders[package] = str(folder)
    return folders


@pytest.fixture(scope="session")
def root(debs, tmp_path_factory):
    """Both packages' files unpacked into one folder standing for /, as installed together."""
    scratch = tmp_path_factory.mktemp("unpacked")
    for path in debs.values():
        unpack(path, scratch)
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
