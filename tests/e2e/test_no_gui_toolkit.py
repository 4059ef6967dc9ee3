"""The bridge carries no GUI toolkit: the headless run, the subcommands,
--help and --version map no Qt, X or GL library; a desktop start without the
window's package says so in one line naming it, and serves hosts headless."""
import os
import re
import socket
import subprocess

import pytest

import hostlink as hl
from conftest import program_binary

# A library of a desktop: none of them belongs in the bridge's process.
GUI_LIBRARY = re.compile(r"/lib(Qt6\w*|X11|X11-xcb|xcb[\w-]*|EGL|GL|GLX|GLdispatch|OpenGL|"
                         r"fontconfig|freetype|icu\w*|xkbcommon[\w-]*)\.so")


def gui_libraries(lines):
    return sorted({m.group(0) for m in (GUI_LIBRARY.search(line) for line in lines) if m})


def serve_init(seq=1):
    host = hl.Host()
    try:
        host.send(hl.init_request(seq))
        assert host.read_packet() == hl.init_reply(0, seq)
    finally:
        host.close()


def test_headless_run_maps_no_gui_library(start_program):
    prog = start_program(args=["--headless"])
    serve_init()
    with open("/proc/%d/maps" % prog.proc.pid) as maps:
        assert gui_libraries(maps) == []


# (arguments, exit status): each ends by itself; status and capture find no
# bridge on the port of a runtime folder of their own.
ENDING_RUNS = [
    (["--help"], 0),
    (["--version"], 0),
    (["--bogus"], 2),
    (["devices"], 0),
    (["status", "--port", "9"], 3),
    (["capture", "--port", "9", "-"], 3),
]


@pytest.mark.parametrize("args,status", ENDING_RUNS, ids=[" ".join(a) for a, _ in ENDING_RUNS])
def test_commands_load_no_gui_library(tmp_path, args, status):
    trace = tmp_path / "loader"
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["XDG_RUNTIME_DIR"] = str(tmp_path)
    env["XELBDEVMGRX_RUNTIME_DIR"] = str(tmp_path)
    # The dynamic loader names every file it opens, in a file per process.
    env["LD_DEBUG"] = "files"
    env["LD_DEBUG_OUTPUT"] = str(trace)
    done = subprocess.run([program_binary(), *args], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    assert done.returncode == status, done.stderr
    opened = []
    for name in os.listdir(tmp_path):
        if name.startswith("loader."):
            opened += (tmp_path / name).read_text(errors="replace").splitlines()
    assert any("file=" in line for line in opened), "the loader traced nothing"
    assert gui_libraries(opened) == []


def fake_wayland_display(folder, name="wayland-xelb"):
    """A socket that accepts where a Wayland compositor would: the display
    answers, so the program wants its window."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(folder / name))
    listener.listen(4)
    return listener


def test_desktop_start_without_the_window_package_runs_headless_and_names_it(
        start_program, tmp_path):
    runtime = tmp_path / "run0"
    runtime.mkdir()
    with fake_wayland_display(runtime) as _:
        prog = start_program(WAYLAND_DISPLAY="wayland-xelb", QT_QPA_PLATFORM="",
                             XELBDEVMGRX_GUI_MODULE=str(tmp_path / "libxelbdevmgrx-gui.so"))
        serve_init()
        assert prog.proc.poll() is None
        lines = [line for line in prog.stderr().splitlines() if "xelbdevmgrx-gui" in line]
        assert len(lines) == 1, prog.stderr()
        assert lines[0].startswith("xelbdevmgrx: no window without the xelbdevmgrx-gui package")
        assert "running headless" in lines[0]
        with open("/proc/%d/maps" % prog.proc.pid) as maps:
            assert gui_libraries(maps) == []


def ask(socket_path, request):
    """One request line on the control socket; the whole answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(10)
        client.connect(socket_path)
        client.sendall(request)
        answer = b""
        while True:
            chunk = client.recv(4096)
            if not chunk:
                return answer
            answer += chunk


def test_headless_bridge_ignores_a_show_request_and_a_desktop_second_start(
        start_program, tmp_path):
    folder = tmp_path / "instances"
    folder.mkdir(mode=0o700)
    prog = start_program(args=["--headless"], XELBDEVMGRX_RUNTIME_DIR=folder)
    path = str(folder / ("xelbdevmgrx.%d.sock" % prog.port))
    answer = ask(path, b"show\n")
    assert answer.startswith(b"ERROR "), answer

    # A second start that wants its window (a display answers) asks the
    # running bridge to show its own, and ends as a second start does.
    runtime = tmp_path / "second"
    runtime.mkdir(mode=0o700)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM")}
    env.update(XDG_RUNTIME_DIR=str(runtime), XELBDEVMGRX_RUNTIME_DIR=str(folder),
               WAYLAND_DISPLAY="wayland-xelb")
    with fake_wayland_display(runtime) as _:
        second = subprocess.run([program_binary(), "--port", str(prog.port)], env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=60)
    assert second.returncode == 0, second.stderr
    assert second.stderr == ("xelbdevmgrx: another instance is already running for this user "
                             "on port %d.\n" % prog.port)
    serve_init()
    assert prog.proc.poll() is None
