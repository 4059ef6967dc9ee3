#!/usr/bin/env bash
# Renders the main dialog into docs/dialog.png, the same with its details
# part open on a made-up session into docs/dialog-details.png, and the about
# box into docs/about.png. Uses the snapshot tool, which builds the dialog without
# running it (no manager, no port), on Qt's offscreen platform: no display
# needed. With --xvfb it renders under xvfb-run on a real X server instead.
#
#   scripts/screenshot.sh [--xvfb] [build folder]     (default build folder: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
use_xvfb=0
if [ "${1:-}" = "--xvfb" ]; then
  use_xvfb=1
  shift
fi
build=${1:-$root/build}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target xelbdevmgrx_snapshot

tool="$build/xelbdevmgrx_snapshot"
mkdir -p "$root/docs"
if [ "$use_xvfb" = 1 ]; then
  env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb xvfb-run -a "$tool" "$root/docs"
else
  env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen "$tool" "$root/docs"
fi
