#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and the
# demo need, and only those that are missing. Safe to run again; runs apt as
# root directly and through sudo otherwise.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libssl-dev libsimdjson-dev libfmt-dev libcpp-httplib-dev
  libgoogle-perftools-dev
  g++-mingw-w64-x86-64
  clang libclang-rt-14-dev clang-format
  sqlite3 time python3 golang-go
  iproute2
)
# The dashboard's script bundle (npm ci, esbuild) and its browser test
# (Playwright driving Debian's chromium). A nodejs that brings its own npm
# needs no Debian npm.
packages+=(nodejs chromium)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
