#!/usr/bin/python3
"""Checks that every include in the program's sources goes down the layers.

The layers are the folders named by XELB_LAYERS in the top CMakeLists.txt,
lowest first, with shell/ on top; each folder's subfolders belong to it
(device/sim/ is part of device/). A source in one layer may include its own
layer and those below it, never one above; tools/ may include any layer and
no layer includes tools/. An include without a folder must name a file in the
includer's own folder, so that nothing slips past by its bare name.

Usage: check_layers.py [SOURCE_ROOT]   (default: the folder above scripts/)
Prints one line per include against the direction; status 1 when there is
any, 0 when there is none.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")


def declared_layers(root):
    """The layer folders, lowest first, as the top CMakeLists.txt lists them."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"set\(XELB_LAYERS ([^)]*)\)", f.read())
    if match is None:
        sys.exit("check_layers: no set(XELB_LAYERS ...) in %s/CMakeLists.txt" % root)
    return match.group(1).split() + ["shell"]


def sources(root, folder):
    for directory, _, names in os.walk(os.path.join(root, folder)):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(directory, name)


def violations(root):
    layers = declared_layers(root)
    rank = {layer: index for index, layer in enumerate(layers)}
    rank["tools"] = len(layers)  # above everything; nothing includes it
    found = []
    for folder in layers + ["tools"]:
        for path in sources(root, folder):
            relative = os.path.relpath(path, root)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if match is None:
                        continue
                    included = match.group(1)
                    top = included.split("/")[0]
                    if "/" not in included:
                        if not os.path.exists(os.path.join(os.path.dirname(path), included)):
                            found.append("%s:%d: \"%s\" names no file beside it: include it "
                                         "with its folder" % (relative, number, included))
                        continue
                    if top in rank and rank[top] > rank[folder]:
                        found.append("%s:%d: includes %s, in layer %s above its own (%s)"
                                     % (relative, number, included, top, folder))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..")
    found = violations(root)
    for line in found:
        print(line)
    if found:
        print("check_layers: %d include(s) against the layers %s"
              % (len(found), " < ".join(declared_layers(root))))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
