# Entry points for people and CI. Each target installs what it needs first.
#   make        build/runsift (optimised, with debug info)
#   make test   the format check, clang's thread-safety analysis (make tsa), every
#               test, also under ASan+UBSan and TSan, and under wine for the
#               Windows build
#   make windows  build-windows/runsift.exe, cross-built with mingw-w64
#   make test-windows  every test of the Windows build under wine, then its
#               database against the Linux build's (tools/windows-check.sh)
#   make dist   dist/: a stripped runsift.exe and a stripped Linux runsift
#   make demo   index a generated sample profile and open the interface
#   make bench  the benchmarks
#   make screenshots  every page of the dashboard, light and dark, desktop and
#               phone, into build/screenshots (the browser test takes them)
#   make soak   random kills and stops on a 2,000-run profile, then a comparison
#               with a fresh index (not part of make test)

SHELL := /bin/bash
comma := ,
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Debian's g++ 12 ThreadSanitizer cannot map its shadow memory under the
# kernel's high address randomisation; running without it is the known cure.
NO_ASLR := $(shell setarch $$(uname -m) -R true 2>/dev/null && echo "setarch $$(uname -m) -R")

.PHONY: all setup deps build test test-release test-asan test-tsan windows test-windows dist demo \
        bench clean fuzz fuzz-smoke soak tsa format format-check screenshots

all: build

setup:
	@tools/setup.sh

# The libraries a build compiles itself, from Debian's source packages
# (tools/source-deps.sh): SQLite for every build (cmake/SQLite.cmake), the
# rest for the Windows build. Prepared once, shared by every build folder.
DEPS := build-deps
deps: setup
	@tools/source-deps.sh $(DEPS) sqlite

define configure
	@if [ ! -f $(1)/build.ninja ]; then \
	  cmake -S . -B $(1) -G Ninja -DRUNSIFT_WERROR=ON $(2) $(CMAKE_FLAGS) >/dev/null; fi
	cmake --build $(1) -j $(JOBS)
endef

build: deps
	$(call configure,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo)

test: format-check tsa test-release test-asan test-tsan test-windows fuzz-smoke

test-release: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	$(call configure,build-asan,-DCMAKE_BUILD_TYPE=Debug -DRUNSIFT_SANITIZE=address$(comma)undefined -DRUNSIFT_BENCH=OFF)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	$(call configure,build-tsan,-DCMAKE_BUILD_TYPE=Debug -DRUNSIFT_SANITIZE=thread -DRUNSIFT_BENCH=OFF)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tools/tsan.supp" $(NO_ASLR) ctest --output-on-failure -j $(JOBS)

# Windows: cross-built with mingw-w64 (cmake/mingw-w64.cmake), statically, so
# that runsift.exe needs only the system's DLLs. SQLite, simdjson, fmt and
# cpp-httplib are compiled from Debian's source packages, prepared once into
# build-deps (tools/source-deps.sh). The tests run under wine, with
# a wine prefix of their own in the build folder; the test programs are
# optimised less, which halves their build time.
WINE_ENV := WINEPREFIX=$(CURDIR)/build-windows/wine WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
windows: deps
	@tools/source-deps.sh $(DEPS)
	$(call configure,build-windows,-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUNSIFT_BENCH=OFF)

# Every test of the Windows build, then tools/windows-check.sh (its database
# against the Linux build's, and its crash traces through addr2line).
# wineserver holds the sockets of every program of the prefix, so it must
# run in the network namespace of the tests: any server left from before is
# ended, and a new one started inside.
test-windows: build windows
	@mkdir -p build-windows/wine
	@[ -f build-windows/wine/system.reg ] || $(WINE_ENV) wineboot -i >/dev/null 2>&1
	@$(WINE_ENV) wineserver -k 2>/dev/null || true
	@run='$(WINE_ENV) wineserver -p5 && \
	  (cd build-windows && $(WINE_ENV) ctest --output-on-failure -j $(JOBS)); rc=$$?; \
	  $(WINE_ENV) tools/windows-check.sh build build-windows || rc=1; \
	  $(WINE_ENV) wineserver -k; exit $$rc'; \
	if unshare -n true 2>/dev/null; then \
	  unshare -n sh -c "ip link set lo up && $$run"; \
	else sh -c "$$run"; fi

# A release: the Windows program and the Linux one, stripped. The Windows
# build's unstripped runsift.exe stays in build-windows for addr2line.
dist: build windows
	@mkdir -p dist
	x86_64-w64-mingw32-strip -o dist/runsift.exe build-windows/runsift.exe
	strip -o dist/runsift build/runsift
	@ls -l dist

# Clang's thread-safety analysis over every source the build compiles: the
# GUARDED_BY, REQUIRES and EXCLUDES annotations are checked, not just read.
# Syntax only, with the defines and include paths of the real build. The
# compiler and the flags are looked up when the target runs, after setup has
# installed them.
TSA_CXX ?= $(shell command -v clang++-14 || command -v clang++)
TSA_SOURCES := $(filter-out %_win32.cpp,$(shell find src -name '*.cpp' | sort))
TSA_FLAGS = -std=c++20 -fsyntax-only -Wall -Wextra -Wthread-safety -Werror \
  -DRUNSIFT_INSTRUMENT=1 -DSIMDJSON_THREADS_ENABLED=1 $(shell pkg-config --cflags cpp-httplib) \
  -isystem $(DEPS)/sqlite -Isrc
tsa: deps
	@printf '%s\n' $(TSA_SOURCES) | xargs -P $(JOBS) -I{} \
	  sh -c '$(TSA_CXX) $(TSA_FLAGS) {} || { echo "tsa: {}" >&2; exit 255; }'
	@echo "tsa: $(words $(TSA_SOURCES)) sources checked"

# The C++ sources follow .clang-format; the JavaScript (the dashboard's
# script in web/, the browser test, the benchmark's page timer) passes ESLint
# (eslint.config.cjs) and follows Prettier's layout (.prettierrc.json, which
# .prettierignore leaves the browser test out of). make format applies both
# layouts and ESLint's own fixes; make format-check (part of make test) fails
# on any file that differs or any lint finding. ESLint and Prettier are web
# packages (web/package-lock.json), installed by npm ci into build-lint.
FORMAT = $(shell command -v clang-format-14 || command -v clang-format)
FORMAT_SOURCES = $(shell git ls-files '*.cpp' '*.hpp')
JS_SOURCES = $(shell git ls-files '*.js' '*.cjs')
JS_TOOL = NODE_PATH=$(CURDIR)/build-lint/node_modules node build-lint/node_modules/$(1)
ESLINT = $(call JS_TOOL,eslint/bin/eslint.js) --max-warnings=0 --cache \
  --cache-location build-lint/eslint-cache
PRETTIER = $(call JS_TOOL,prettier/bin/prettier.cjs) --log-level=warn
build-lint/npm-ci.stamp: web/package.json web/package-lock.json
	@mkdir -p build-lint
	@cp web/package.json web/package-lock.json build-lint/
	cd build-lint && npm ci --no-audit --no-fund --loglevel=error
	@touch $@
format: setup build-lint/npm-ci.stamp
	@$(FORMAT) -i $(FORMAT_SOURCES)
	@$(PRETTIER) --write $(JS_SOURCES)
	@$(ESLINT) --fix $(JS_SOURCES)
format-check: setup build-lint/npm-ci.stamp
	@$(FORMAT) --dry-run -Werror $(FORMAT_SOURCES)
	@echo "format-check: $(words $(FORMAT_SOURCES)) sources follow .clang-format"
	@$(PRETTIER) --check $(JS_SOURCES)
	@$(ESLINT) $(JS_SOURCES)
	@echo "format-check: $(words $(JS_SOURCES)) scripts pass ESLint and follow Prettier (but for .prettierignore)"

demo: build
	tools/demo.sh

bench: build
	tools/bench.sh

# In a network namespace of its own when it can make one: the program serves
# on fixed ports that other copies may use.
soak: build
	@if unshare -n true 2>/dev/null; then \
	  unshare -n sh -c 'ip link set lo up && tools/soak.sh'; \
	else tools/soak.sh; fi

# The browser test alone, in a network namespace of its own when it can make
# one (it serves on the fixed ports).
screenshots: build
	@if unshare -n true 2>/dev/null; then \
	  unshare -n sh -c 'ip link set lo up && cd build && ctest -R browser_dashboard --output-on-failure'; \
	else cd build && ctest -R browser_dashboard --output-on-failure; fi
	@echo "screenshots in build/screenshots"

# The run-file fuzzer: libFuzzer with ASan+UBSan, built from the model
# sources alone. New inputs go to build-fuzz/corpus; tests/fuzz/corpus holds
# the seeds. FUZZ_SECONDS sets the run time.
FUZZ_SECONDS ?= 600
FUZZ_CXX ?= $(shell command -v clang++-14 || command -v clang++)
FUZZ_SOURCES := tests/fuzz/newrun_fuzz.cpp src/model/run.cpp src/model/json_syntax.cpp \
  src/platform/md5_posix.cpp

build-fuzz/newrun_fuzz: $(FUZZ_SOURCES) src/model/run.hpp src/model/json_syntax.hpp src/error.hpp
	@mkdir -p build-fuzz
	$(FUZZ_CXX) -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	  -DSIMDJSON_THREADS_ENABLED=1 -Isrc $(FUZZ_SOURCES) -o $@ -lsimdjson -lcrypto -lfmt

fuzz: setup build-fuzz/newrun_fuzz
	@mkdir -p build-fuzz/corpus
	build-fuzz/newrun_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 \
	  -dict=tests/fuzz/newrun.dict -print_final_stats=1 -artifact_prefix=build-fuzz/ \
	  build-fuzz/corpus tests/fuzz/corpus

fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=20

clean:
	rm -rf build build-asan build-tsan build-windows build-fuzz build-lint build-deps dist
