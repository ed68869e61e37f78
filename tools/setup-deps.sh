#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demonstration
# need, and only those that are missing (apt-get needs root).
set -euo pipefail
packages=(
  g++ meson ninja-build pkg-config
  python3 python3-dev python3-venv python3-pip python3-mesonpy
  python3-pytest python3-hypothesis python3-exceptiongroup python3-typing-extensions python3-tomli
  mypy python3-distributed
  pypy3 pypy3-dev pypy3-venv
  libtbb-dev libicu-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev
)
# Callers may name more (make bench adds the peers it measures against).
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
