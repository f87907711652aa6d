#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and the
# demo need, and only those that are missing. Safe to run again; runs apt as
# root directly and through sudo otherwise.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libsimdjson-dev libfmt-dev libcpp-httplib-dev
  libgoogle-perftools-dev
  g++-mingw-w64-x86-64-posix wine wine64 tcl dpkg-dev googletest
  clang libclang-rt-14-dev clang-format
  sqlite3 time python3 golang-go
  iproute2
)
# The dashboard's script bundle (npm ci, esbuild) and its browser test
# (Playwright driving Debian's chromium). A nodejs that brings its own npm
# needs no Debian npm.
packages+=(nodejs chromium)
command -v npm >/dev/null || packages+=(npm)

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
updated=false

# Every build compiles SQLite, and the Windows build simdjson, fmt and cpp-httplib, from
# Debian's source packages (tools/source-deps.sh): apt needs the deb-src
# entries of the suites the machine already uses.
src_list=/etc/apt/sources.list.d/runsift-deb-src.sources
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "setup: adding the deb-src entries of the machine's suites ($src_list)"
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f "$f" && "$f" != "$src_list" ]] || continue
      grep -qE '^URIs:.*debian' "$f" || continue
      sed -e 's/^Types:.*/Types: deb-src/' "$f"
      echo
    done
    if [[ -f /etc/apt/sources.list ]]; then
      grep -E '^deb .*debian' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' \
        | while read -r type uri suite components; do
            printf 'Types: %s\nURIs: %s\nSuites: %s\nComponents: %s\n\n' \
              "$type" "$uri" "$suite" "$components"
          done
    fi
  } | "${as_root[@]}" tee "$src_list" >/dev/null
  "${as_root[@]}" apt-get update -qq
  updated=true
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}"
$updated || "${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
