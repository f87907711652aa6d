# Warnings and sanitizers as INTERFACE targets that every target of the
# project links, so that one place decides how the whole tree is built.

add_library(runsift_warnings INTERFACE)
target_compile_options(runsift_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough -Wnull-dereference
  -Wformat=2 -Wmisleading-indentation -Wduplicated-cond -Wlogical-op)
if(RUNSIFT_WERROR)
  target_compile_options(runsift_warnings INTERFACE -Werror)
endif()

add_library(runsift_sanitizers INTERFACE)
if(RUNSIFT_SANITIZE)
  # g++ 12 warns of uninitialised reads that are not there when the address
  # sanitizer's checks meet its optimiser (std::regex's std::function members):
  # the release build keeps the warning.
  target_compile_options(runsift_sanitizers INTERFACE
    -fsanitize=${RUNSIFT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all
    -Wno-maybe-uninitialized)
  target_link_options(runsift_sanitizers INTERFACE -fsanitize=${RUNSIFT_SANITIZE})
  # The code under test at -O1, as the sanitizers' makers advise: the
  # instrumented program runs about twice as fast as at -O0, and the reports
  # keep their lines. A directory option, so that a target can still choose
  # its own (the test programs do: tests/CMakeLists.txt). -g1: line tables and
  # function names, all that a report shows, and a quarter less to compile
  # than full debug information.
  add_compile_options(-O1 -g1)
endif()
