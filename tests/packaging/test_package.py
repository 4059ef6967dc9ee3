"""Checks of the Debian package: what it contains and where, its control
data, lintian, the desktop entry, the user unit, and the unpacked programs."""

import configparser
import os
import re
import shutil
import stat

import pytest

from conftest import run, tool

PROGRAM_DIR = "usr/lib/xelbdevmgrx"

BRIDGE = "xelbdevmgrx"
GUI = "xelbdevmgrx-gui"

# (package, path under /, kind): "file", "elf", "gzip", or "link:<target>"
# for a relative symbolic link.
CONTENTS = [
    (BRIDGE, "usr/bin/xelbdevmgrx", "link:../lib/xelbdevmgrx/xelbdevmgrx"),
    (BRIDGE, "usr/bin/xelbhost", "elf"),
    (BRIDGE, PROGRAM_DIR + "/xelbdevmgrx", "elf"),
    (BRIDGE, PROGRAM_DIR + "/libxelb.so", "elf"),
    (BRIDGE, "usr/lib/systemd/user/xelbdevmgrx.service", "file"),
    (BRIDGE, "usr/lib/systemd/user/xelbdevmgrx@.service", "file"),
    (BRIDGE, "usr/share/man/man1/xelbdevmgrx.1.gz", "gzip"),
    (BRIDGE, "usr/share/man/man1/xelbhost.1.gz", "gzip"),
    (BRIDGE, "usr/share/bash-completion/completions/xelbdevmgrx", "file"),
    (BRIDGE, "usr/share/bash-completion/completions/xelbhost", "file"),
    (BRIDGE, "usr/share/doc/xelbdevmgrx/copyright", "file"),
    (BRIDGE, "usr/share/doc/xelbdevmgrx/changelog.gz", "gzip"),
    (BRIDGE, "usr/share/doc/xelbdevmgrx/options.example", "file"),
    (BRIDGE, "usr/share/lintian/overrides/xelbdevmgrx", "file"),
    # Where Wireshark looks for system Lua plugins on Debian.
    (BRIDGE, "usr/lib/x86_64-linux-gnu/wireshark/plugins/xelblink.lua", "file"),
    (GUI, PROGRAM_DIR + "/libxelbdevmgrx-gui.so", "elf"),
    (GUI, "usr/share/applications/xelbdevmgrx.desktop", "file"),
    (GUI, "usr/share/icons/hicolor/scalable/apps/xelbdevmgrx.svg", "file"),
    (GUI, "usr/share/doc/xelbdevmgrx-gui/copyright", "file"),
    (GUI, "usr/share/doc/xelbdevmgrx-gui/changelog.gz", "gzip"),
    (GUI, "usr/share/lintian/overrides/xelbdevmgrx-gui", "file"),
]


def package_files(root):
    """Every file and link under root, as paths relative to it."""
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


@pytest.mark.parametrize("package,path,kind", CONTENTS, ids=[path for _, path, _ in CONTENTS])
def test_package_installs(roots, package, path, kind):
    root = roots[package]
    full = os.path.join(root, path)
    if kind.startswith("link:"):
        assert os.path.islink(full), path + " is not a symbolic link"
        assert os.readlink(full) == kind[len("link:"):]
        assert os.path.isfile(os.path.join(roots[BRIDGE], os.path.dirname(path),
                                           os.readlink(full))), path + " points nowhere"
        return
    assert os.path.isfile(full) and not os.path.islink(full), path + " is missing"
    with open(full, "rb") as f:
        magic = f.read(4)
    if kind == "elf":
        assert magic == b"\x7fELF"
    elif kind == "gzip":
        assert magic[:2] == b"\x1f\x8b"


@pytest.mark.parametrize("package", [BRIDGE, GUI])
def test_each_package_holds_its_own_files_only(roots, package):
    listed = {path for owner, path, _ in CONTENTS if owner == package}
    assert package_files(roots[package]) == listed


@pytest.mark.parametrize("package", [BRIDGE, GUI])
def test_package_holds_only_usr(roots, package):
    root = roots[package]
    assert sorted(os.listdir(root)) == ["usr"]
    assert not os.path.exists(os.path.join(root, "usr", "local"))


def test_programs_are_executable_and_data_is_not(root):
    for _, path, kind in CONTENTS:
        full = os.path.join(root, path)
        if kind.startswith("link:") or path.endswith(".so"):
            continue
        executable = bool(os.stat(full).st_mode & stat.S_IXOTH)
        assert executable == (kind == "elf"), path


def control_fields(deb):
    status, out, err = run(["dpkg-deb", "--field", deb, "Package", "Version", "Architecture",
                            "Depends", "Section"])
    assert status == 0, err
    return dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)


def depends_names(fields):
    return [d.split()[0] for d in fields["Depends"].split(", ")]


# A Debian package of a GUI toolkit or of what draws on a display.
GUI_PACKAGE = re.compile(r"^(libqt6\S*|qt6-\S*|libx11\S*|libxcb\S*|libegl\S*|libgl\S*|"
                         r"libopengl\S*|libglx\S*|libfontconfig\S*|libfreetype\S*|libicu\S*|"
                         r"libxkbcommon\S*)$")
# The same libraries as the dynamic loader names them (NEEDED entries).
GUI_LIBRARY = re.compile(r"^lib(Qt6\w*|X11|X11-xcb|xcb[\w-]*|EGL|GL|GLX|GLdispatch|OpenGL|"
                         r"fontconfig|freetype|icu\w*|xkbcommon[\w-]*)\.so")


def test_control_fields(debs, version):
    bridge = control_fields(debs[BRIDGE])
    assert os.path.basename(debs[BRIDGE]) == "xelbdevmgrx_%s_amd64.deb" % version
    assert bridge["Package"] == BRIDGE
    assert bridge["Version"] == version
    assert bridge["Architecture"] == "amd64"
    # Filled in by dpkg-shlibdeps from the libraries the programs link.
    depends = depends_names(bridge)
    for library in ("libc6", "libstdc++6", "libsystemd0"):
        assert library in depends, bridge["Depends"]

    gui = control_fields(debs[GUI])
    assert os.path.basename(debs[GUI]) == "xelbdevmgrx-gui_%s_amd64.deb" % version
    assert gui["Package"] == GUI
    assert gui["Version"] == version
    assert gui["Architecture"] == "amd64"
    # The module binds to the program's own symbols: the bridge of this very version.
    assert "xelbdevmgrx (= %s)" % version in gui["Depends"].split(", "), gui["Depends"]
    assert "libqt6widgets6" in depends_names(gui), gui["Depends"]


def test_bridge_depends_on_no_gui_toolkit(debs):
    fields = control_fields(debs[BRIDGE])
    assert [name for name in depends_names(fields) if GUI_PACKAGE.match(name)] == []


def needed_libraries(path):
    status, out, err = run(["readelf", "--dynamic", "--wide", path])
    assert status == 0, err
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def test_bridge_programs_need_no_gui_library(roots):
    checked = set()
    for path in sorted(package_files(roots[BRIDGE])):
        full = os.path.join(roots[BRIDGE], path)
        if os.path.islink(full):
            continue
        with open(full, "rb") as f:
            if f.read(4) != b"\x7fELF":
                continue
        needed = needed_libraries(full)
        assert "libc.so.6" in needed, path
        assert [name for name in needed if GUI_LIBRARY.match(name)] == [], path
        checked.add(path)
    assert {PROGRAM_DIR + "/xelbdevmgrx", PROGRAM_DIR + "/libxelb.so",
            "usr/bin/xelbhost"} <= checked, checked


# The bridge's only maintainer script is the purge's clean-up; the window's
# package has none.
@pytest.mark.parametrize("package,expected", [(BRIDGE, {"postrm"}), (GUI, set())])
def test_only_maintainer_script_is_the_purge_cleanup(debs, tmp_path, package, expected):
    status, _, err = run(["dpkg-deb", "--control", debs[package], str(tmp_path)])
    assert status == 0, err
    scripts = {"preinst", "postinst", "prerm", "postrm", "config"}
    assert scripts & set(os.listdir(tmp_path)) == expected
    if "postrm" in expected:
        postrm = tmp_path / "postrm"
        assert os.stat(postrm).st_mode & 0o777 == 0o755
        assert postrm.read_text() == open(POSTRM).read()


POSTRM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                      "debian", "postrm")

# The leftovers planted for the purge: (path, how it is held or what it is,
# stays after a purge). Paths under a private /dev/shm, /run and /tmp.
LEFTOVERS = [
    ("/dev/shm/xelbmutex.1000.DeviceMutexIPAddr=0.0.0.0;Port=38144", "unused", False),
    ("/dev/shm/xelbmutex.1000.DeviceMutexIPAddr=0.0.0.0;Port=39345", "shared", True),
    ("/dev/shm/xelbmutex.0.DeviceMutexIPAddr=0.0.0.0;Port=38144", "unused", False),
    ("/dev/shm/other-program.lock", "unused", True),
    ("/dev/shm/xelbmutex.1000.fifo", "fifo", True),
    ("/dev/shm/xelbmutex.1000.link", "link", True),
    ("/run/keep", "unused", True),  # the link's target
    ("/run/user/1000/__CXelbDevMgrXApp_mutex__.38144.lock", "unused", False),
    ("/run/user/1000/__CXelbDevMgrXApp_mutex__.39345.lock", "exclusive", True),
    ("/run/user/1000/control.38144", "unused", True),
    ("/tmp/xelbdevmgrx-1000/__CXelbDevMgrXApp_mutex__.38144.lock", "unused", False),
]

# Plants LEFTOVERS (owned by user 1000, as a user's bridge leaves them), holds
# the held ones with flock in processes of their own, runs the postrm with its
# first argument, and lists which planted paths are left.
PURGE_SCENE = r"""
set -e
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
holders=
while read -r path kind; do
  mkdir -p "$(dirname "$path")"
  case "$kind" in
    fifo) mkfifo "$path" ;;
    link) ln -s /run/keep "$path" ;;
    *) : > "$path"; chown 1000:1000 "$path" ;;
  esac
  # A holder keeps its lock in the process that sleeps, which is killed at
  # the end.
  case "$kind" in
    shared|exclusive)
      (exec 8<"$path" && flock "--$kind" 8 && exec sleep 600) >/dev/null 2>&1 &
      holders="$holders $!" ;;
  esac
done <<PLANTED
%s
PLANTED
# Each holder has its lock before the purge looks.
for path in %s; do
  until ! flock --nonblock --exclusive "$path" true; do sleep 0.1; done
done
status=0
sh "$POSTRM" "$ACTION" || status=$?
echo "status $status"
while read -r path kind; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "left $path"; fi
done <<PLANTED
%s
PLANTED
kill $holders
"""


@pytest.mark.parametrize("action", ["purge", "remove"])
def test_postrm_purge_removes_only_leftovers_no_process_holds(tmp_path, action):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private /dev/shm, /run and /tmp")
    planted = "\n".join("%s %s" % (path, kind) for path, kind, _ in LEFTOVERS)
    held = " ".join("'%s'" % path for path, kind, _ in LEFTOVERS
                    if kind in ("shared", "exclusive"))
    script = PURGE_SCENE % (planted, held, planted)
    env = dict(os.environ, POSTRM=os.path.abspath(POSTRM), ACTION=action)
    status, out, err = run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            script], env=env, timeout=120)
    if status != 0 and "unshare" in err:
        pytest.skip("no private mount namespace here: " + err.strip())
    assert status == 0, out + err
    assert "status 0" in out.splitlines(), out + err
    left = {line[len("left "):] for line in out.splitlines() if line.startswith("left ")}
    expected = {path for path, _, stays in LEFTOVERS if stays or action != "purge"}
    assert left == expected, "left: %s\nexpected: %s\n%s" % (sorted(left), sorted(expected), err)


@pytest.mark.parametrize("package", [BRIDGE, GUI])
def test_lintian_passes(debs, package):
    status, out, err = run([tool("lintian"), "--fail-on", "error,warning", "--info",
                            "--no-tag-display-limit", debs[package]], timeout=600)
    assert status == 0, "lintian:\n" + out + err
    assert not re.search(r"^[EW]: ", out, re.MULTILINE), out


def test_desktop_entry_is_valid(root):
    entry = os.path.join(root, "usr/share/applications/xelbdevmgrx.desktop")
    status, out, err = run([tool("desktop-file-validate"), entry])
    assert status == 0 and out + err == "", out + err


def test_desktop_entry_launches_packaged_program_with_packaged_icon(root):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(os.path.join(root, "usr/share/applications/xelbdevmgrx.desktop"))
    entry = parser["Desktop Entry"]
    assert os.path.isfile(os.path.join(root, "usr/bin", entry["Exec"].split()[0]))
    icon = os.path.join(root, "usr/share/icons/hicolor/scalable/apps", entry["Icon"] + ".svg")
    assert os.path.isfile(icon)
    assert entry["Categories"].strip(";")


# The plain unit and the template, as verified: (file in the package, the
# name systemd-analyze is given: an instance of the template).
UNITS = [("xelbdevmgrx.service", "xelbdevmgrx.service"),
         ("xelbdevmgrx@.service", "xelbdevmgrx@bench2.service")]


@pytest.mark.parametrize("unit_file,_", UNITS, ids=[u for u, _ in UNITS])
def test_unit_starts_the_packaged_program_once_it_serves(root, unit_file, _):
    with open(os.path.join(root, "usr/lib/systemd/user", unit_file)) as unit:
        text = unit.read()
    exec_start = re.search(r"^ExecStart=(\S+)", text, re.MULTILINE)
    assert exec_start and exec_start.group(1) == "/usr/bin/xelbdevmgrx", text
    # Active only once the program says it serves hosts (READY=1).
    assert re.search(r"^Type=notify$", text, re.MULTILINE), text


def test_template_reads_the_options_of_its_instance(root):
    with open(os.path.join(root, "usr/lib/systemd/user/xelbdevmgrx@.service")) as unit:
        text = unit.read()
    # Read when present; the program itself refuses a start without it,
    # naming the file (a unit that cannot read it would fail in silence).
    assert re.search(r"^EnvironmentFile=-%h/\.config/xelbdevmgrx/%i\.options$", text,
                     re.MULTILINE), text
    assert re.search(r"^Environment=XELBDEVMGRX_OPTIONS_FILE=%h/\.config/xelbdevmgrx/%i\.options$",
                     text, re.MULTILINE), text
    assert re.search(r"^ExecStart=\S+ \$XELBDEVMGRX_OPTIONS$", text, re.MULTILINE), text


@pytest.mark.parametrize("unit_file,verified", UNITS, ids=[u for u, _ in UNITS])
def test_unit_verifies(root, program_env, tmp_path, unit_file, verified):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed: the unit is not verified")
    # verify wants the program at the unit's path; a user manager has no
    # --root, so a copy of the unit starts the unpacked program instead. A
    # template is verified as one of its instances.
    with open(os.path.join(root, "usr/lib/systemd/user", unit_file)) as unit:
        text = unit.read()
    units = tmp_path / "units"
    units.mkdir()
    (units / unit_file).write_text(
        re.sub(r"^ExecStart=/", "ExecStart=" + root + "/", text, flags=re.MULTILINE))
    copy = units / verified
    if verified != unit_file:
        copy.symlink_to(units / unit_file)
    status, out, err = run([analyze, "--user", "verify", str(copy)], env=program_env)
    # Unknown keys and bad values are only warned about: any line about the
    # unit fails the test.
    assert status == 0 and "xelbdevmgrx" not in out + err, out + err


# systemd-analyze's exposure score (0 safe .. 10 unsafe) that a packaged unit
# may reach at most.
MAX_EXPOSURE = 3.0


def packaged_units(root):
    folder = os.path.join(root, "usr/lib/systemd/user")
    return sorted(name for name in os.listdir(folder) if name.endswith(".service"))


def test_units_are_hardened(root, program_env, tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed: the units' sandbox is not scored")
    units = packaged_units(root)
    assert "xelbdevmgrx.service" in units
    for name in units:
        with open(os.path.join(root, "usr/lib/systemd/user", name)) as unit:
            text = unit.read()
        # A template is scored as one of its instances.
        copy = tmp_path / name.replace("@.service", "@check.service")
        copy.write_text(re.sub(r"^ExecStart=/", "ExecStart=" + root + "/", text,
                               flags=re.MULTILINE))
        status, out, err = run([analyze, "security", "--offline=true", "--user", str(copy)],
                               env=program_env)
        score = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out)
        assert score, "%s: no score\n%s%s" % (name, out, err)
        assert float(score.group(1)) <= MAX_EXPOSURE, "%s:\n%s" % (name, out)
        # The bridge's own needs stay open: TCP for hosts, Unix sockets for the
        # system bus.
        families = re.search(r"^RestrictAddressFamilies=(.*)$", text, re.MULTILINE)
        assert families and set(families.group(1).split()) == {"AF_INET", "AF_INET6", "AF_UNIX"}


def test_options_example_is_all_comments_and_names_the_options(root):
    with open(os.path.join(root, "usr/share/doc/xelbdevmgrx/options.example")) as f:
        text = f.read()
    lines = [line for line in text.splitlines() if line.strip()]
    assert all(line.startswith("#") for line in lines), text
    for option in ("--listen 127.0.0.1", "--allow", "--idle-timeout"):
        assert option in text, option
    # Each example, uncommented, is a line the unit's EnvironmentFile= reads.
    examples = [line[1:] for line in lines if line.startswith("#XELBDEVMGRX_OPTIONS=")]
    assert len(examples) >= 2, text


def test_unpacked_xelbhost_prints_help(root):
    status, out, err = run([os.path.join(root, "usr/bin/xelbhost"), "--help"])
    assert status == 0, err
    assert out.startswith("Usage: xelbhost ")


def test_unpacked_program_prints_version(root, program_env, version):
    status, out, err = run([os.path.join(root, "usr/bin/xelbdevmgrx"), "--version"],
                           env=program_env)
    assert status == 0, err
    assert out.startswith("xelbdevmgrx %s" % version), out


# ---- Manual pages and completion follow the programs' own option lists ----

LONG_OPTION = re.compile(r"(?<![\w-])--[a-z][a-z-]*")
# An option as --help lists it: at the start of an indented line, maybe
# after its short form ("  -h, --help").
LISTED_OPTION = re.compile(r"^ {1,8}(?:-\w, )?(--[a-z][a-z-]*)", re.MULTILINE)


def help_text(root, program, env):
    status, out, err = run([os.path.join(root, "usr/bin", program), "--help"], env=env)
    assert status == 0, err
    return out


def man_page_text(root, program):
    status, out, err = run(["gzip", "-dc",
                            os.path.join(root, "usr/share/man/man1", program + ".1.gz")])
    assert status == 0, err
    return out.replace("\\-", "-")


def completion_text(root, program):
    with open(os.path.join(root, "usr/share/bash-completion/completions", program)) as f:
        return f.read()


@pytest.mark.parametrize("program", ["xelbdevmgrx", "xelbhost"])
def test_man_page_and_completion_know_every_option(root, program_env, program):
    text = help_text(root, program, program_env)
    listed = set(LISTED_OPTION.findall(text))
    assert "--help" in listed, text
    mentioned = set(LONG_OPTION.findall(text))
    man = set(LONG_OPTION.findall(man_page_text(root, program)))
    completed = set(LONG_OPTION.findall(completion_text(root, program)))
    assert listed <= man, "missing from the manual page: %s" % sorted(listed - man)
    assert listed <= completed, "not completed: %s" % sorted(listed - completed)
    assert completed <= mentioned, "completed but unknown: %s" % sorted(completed - mentioned)


def test_man_page_knows_every_environment_variable(root, program_env):
    variables = set(re.findall(r"\bXELB[A-Z_]*\b", help_text(root, "xelbdevmgrx", program_env)))
    assert "XELB_LIB" in variables
    man = set(re.findall(r"\bXELB[A-Z_]*\b", man_page_text(root, "xelbdevmgrx")))
    assert variables <= man, "missing from the manual page: %s" % sorted(variables - man)


# (command line typed so far, the word being completed last, expected candidates)
COMPLETIONS = [
    ("xelbdevmgrx --l", ["--listen"]),
    ("xelbdevmgrx --", ["--allow", "--capture", "--capture-size", "--device", "--headless",
                        "--help", "--idle-timeout", "--listen", "--port", "--quiet",
                        "--timestamps", "--version"]),
    ("xelbdevmgrx --idle-timeout ", ["0"]),
    ("xelbdevmgrx --d", ["--device"]),
    ("xelbdevmgrx --t", ["--timestamps"]),
    ("xelbdevmgrx --device ", []),
    ("xelbdevmgrx --listen :", ["::", "::1"]),
    ("xelbdevmgrx --capture-", ["--capture-size"]),
    ("xelbdevmgrx --capture-size ", []),
    ("xelbdevmgrx d", ["devices"]),
    ("xelbdevmgrx --quiet de", ["devices"]),
    ("xelbdevmgrx devices ", []),
    ("xelbdevmgrx s", ["status"]),
    ("xelbdevmgrx c", ["capture"]),
    ("xelbdevmgrx status --", ["--help", "--json", "--port"]),
    ("xelbdevmgrx status --port ", ["38144"]),
    ("xelbdevmgrx --port 5000 status --j", ["--json"]),
    ("xelbdevmgrx capture --", ["--help", "--port"]),
    ("xelbdevmgrx --port ", ["38144"]),
    ("xelbdevmgrx --listen 127", ["127.0.0.1"]),
    ("xelbdevmgrx --allow ", []),
    ("xelbdevmgrx --quiet --h", ["--headless", "--help"]),
    ("xelbhost --h", ["--help", "--host"]),
    ("xelbhost ", ["close", "controller", "daq", "init", "monitor", "open", "query", "raw",
                   "send", "switch"]),
    ("xelbhost --port 38144 --json i", ["init"]),
    ("xelbhost --wait 100 ", ["close", "controller", "daq", "init", "monitor", "open", "query",
                              "raw", "send", "switch"]),
    ("xelbhost init --", []),
    ("xelbhost init controller ", ["open"]),
    ("xelbhost init controller open ", []),
    ("xelbhost init controller open 1 --", ["--no-stream"]),
    ("xelbhost controller open 1 o", ["open"]),
    ("xelbhost controller open 1 open Serial ", []),
    ("xelbhost controller open 1 open Serial 2 m", ["monitor"]),
    ("xelbhost init send 2 ", []),
    ("xelbhost init send 2 6868 mo", ["monitor"]),
]


@pytest.mark.parametrize("line,expected", COMPLETIONS, ids=[line for line, _ in COMPLETIONS])
def test_bash_completion(root, line, expected):
    words = line.split(" ")
    program = words[0]
    script = os.path.join(root, "usr/share/bash-completion/completions", program)
    # Loads the file as bash-completion would, finds the function it
    # registered for the program, and calls it on the words.
    driver = r'''
        source "$1" || exit 3
        registration=$(complete -p "$2") || exit 4
        func=${registration#*-F }; func=${func%% *}
        shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        "$func" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf '%s\n' "${COMPREPLY[@]}"
    '''
    status, out, err = run(["bash", "--norc", "--noprofile", "-c", driver, "bash", script]
                           + words)
    assert status == 0 and err == "", err
    assert sorted(w for w in out.splitlines() if w) == expected
