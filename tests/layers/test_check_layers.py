"""The layer checker on small source trees: what it must refuse and what it
must let through."""
import os
import subprocess
import sys

import pytest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                       "check_layers.py")

LAYERS = "set(XELB_LAYERS framework record device core)\n"

# (name, file written, its text, refused?)
CASES = [
    ("down one layer", "device/a.cpp", '#include "record/r.h"\n', False),
    ("own layer", "core/a.cpp", '#include "core/c.h"\n', False),
    ("shell on top of all", "shell/a.cpp", '#include "core/c.h"\n', False),
    ("tools on top of the shell", "tools/t/a.cpp", '#include "shell/s.h"\n', False),
    ("a bare name found nowhere beside it", "framework/a.cpp",
     "#include <mutex>\n#include \"zlib.h\"\n", True),
    ("bare name beside it", "core/a.cpp", '#include "c.h"\n', False),
    ("up one layer", "record/a.cpp", '#include "device/d.h"\n', True),
    ("up from the lowest", "framework/a.h", '  #  include "core/c.h"\n', True),
    ("a subfolder belongs to its layer", "device/sim/a.cpp", '#include "core/c.h"\n', True),
    ("below the shell into it", "core/a.cpp", '#include "shell/s.h"\n', True),
    ("into tools", "core/a.cpp", '#include "tools/t/t.h"\n', True),
]


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


@pytest.mark.parametrize("name,path,text,refused", CASES, ids=[c[0] for c in CASES])
def test_checker(tmp_path, name, path, text, refused):
    write(tmp_path, "CMakeLists.txt", LAYERS)
    for header in ("record/r.h", "device/d.h", "core/c.h", "shell/s.h", "tools/t/t.h"):
        write(tmp_path, header, "#pragma once\n")
    write(tmp_path, path, text)
    done = subprocess.run([sys.executable, CHECKER, str(tmp_path)], capture_output=True,
                          text=True)
    assert done.returncode == (1 if refused else 0), done.stdout
    if refused:
        assert done.stdout.startswith(path + ":"), done.stdout
