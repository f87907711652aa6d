#!/usr/bin/env bash
# Prepares the sources of the libraries that a build compiles itself, out
# of Debian's source packages. Usage: tools/source-deps.sh <folder> [library...]
# (every library when none is named). Both builds compile SQLite with the
# options of cmake/SQLite.cmake; the Windows build also compiles the others,
# since Debian ships no mingw build of them (the Linux build links Debian's).
#
# <folder>/src      the unpacked source packages (apt-get source)
# <folder>/sqlite   sqlite3.c and sqlite3.h, the amalgamation
# <folder>/simdjson simdjson.cpp and simdjson.h, the single-file form
# <folder>/fmt      include/fmt and format.cc, os.cc
# <folder>/httplib  httplib.h and httplib.cc, split by the library's script
#
# Each step leaves a stamp file; a run with every stamp present does nothing,
# so the build folder caches the result. GoogleTest comes from the googletest
# package's /usr/src/googletest. tools/setup.sh installs the tools and adds
# the deb-src entries this needs.
set -euo pipefail
out=$(mkdir -p "$1" && cd "$1" && pwd)
shift
wanted=("$@")
[[ ${#wanted[@]} -gt 0 ]] || wanted=(sqlite simdjson fmt httplib)
src="$out/src"
mkdir -p "$src"

# The unpacked folder of a source package, fetched when it is missing.
unpacked() {
  local package=$1 folder
  folder=$(find "$src" -maxdepth 1 -type d -name "$2-*" | head -n 1)
  if [[ -z "$folder" ]]; then
    (cd "$src" && apt-get source -qq "$package" >/dev/null 2>"$src/$package.log") || {
      cat "$src/$package.log" >&2
      echo "source-deps: apt-get source $package failed (are the deb-src entries there? make setup adds them)" >&2
      exit 1
    }
    folder=$(find "$src" -maxdepth 1 -type d -name "$2-*" | head -n 1)
  fi
  echo "$folder"
}

# Done already, or not asked for.
done_stamp() { [[ -f "$out/$1/.done" || " ${wanted[*]} " != *" $1 "* ]]; }
mark_done() { touch "$out/$1/.done"; }

if ! done_stamp sqlite; then
  echo "source-deps: SQLite amalgamation"
  dir=$(unpacked sqlite3 sqlite3)
  rm -rf "$out/sqlite-build" && mkdir -p "$out/sqlite-build" "$out/sqlite"
  # Configured for the build machine: only the generated amalgamation is
  # kept, and each build compiles it.
  (cd "$out/sqlite-build" && "$dir/configure" --disable-tcl >/dev/null &&
     make -s sqlite3.c >/dev/null 2>&1) || { echo "source-deps: sqlite3.c failed" >&2; exit 1; }
  cp "$out/sqlite-build/sqlite3.c" "$out/sqlite-build/sqlite3.h" "$out/sqlite/"
  rm -rf "$out/sqlite-build"
  mark_done sqlite
fi

if ! done_stamp simdjson; then
  echo "source-deps: simdjson"
  dir=$(unpacked simdjson simdjson)
  mkdir -p "$out/simdjson"
  cp "$dir/singleheader/simdjson.cpp" "$dir/singleheader/simdjson.h" "$out/simdjson/"
  mark_done simdjson
fi

if ! done_stamp fmt; then
  echo "source-deps: fmt"
  dir=$(unpacked fmtlib fmtlib)
  rm -rf "$out/fmt" && mkdir -p "$out/fmt/include"
  cp -r "$dir/include/fmt" "$out/fmt/include/"
  cp "$dir/src/format.cc" "$dir/src/os.cc" "$out/fmt/"
  mark_done fmt
fi

if ! done_stamp httplib; then
  echo "source-deps: cpp-httplib"
  dir=$(unpacked cpp-httplib cpp-httplib)
  rm -rf "$out/httplib" && mkdir -p "$out/httplib"
  python3 "$dir/split.py" -o "$out/httplib" >/dev/null
  mark_done httplib
fi
