#!/usr/bin/env bash
# Installs the Debian packages the project needs, and only those missing.
# Runs apt-get update once, and only when something has to be installed.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libgtest-dev libgmock-dev
  qt6-base-dev qt6-svg-dev
  libsystemd-dev libpcap-dev nlohmann-json3-dev
  python3 python3-pytest
  libbenchmark-dev socat
  tshark
  clang-14 libclang-rt-14-dev llvm-14
  dpkg-dev file lintian desktop-file-utils systemd
  iproute2 iptables
  xvfb openbox x11-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
