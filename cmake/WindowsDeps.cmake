# The libraries of the Windows build, compiled from the sources that
# tools/source-deps.sh prepared out of Debian's source packages, under the
# target names the Linux build gets from find_package. They are built with
# the project's compiler but not its warnings, and without debug information:
# they are not our code, and a crash trace needs none from them.
#
# Line tables are all that addr2line needs for a crash trace, and they keep
# the objects and links of the many test programs small. A directory option:
# it comes after the build type's -g, which it replaces.
add_compile_options(-g1)

include(SQLite)
set(deps ${RUNSIFT_DEPS})
foreach(stamp simdjson fmt httplib)
  if(NOT EXISTS ${deps}/${stamp}/.done)
    message(FATAL_ERROR "${deps}/${stamp} is missing: run tools/source-deps.sh ${deps}")
  endif()
endforeach()

add_library(runsift_simdjson STATIC ${deps}/simdjson/simdjson.cpp)
target_include_directories(runsift_simdjson SYSTEM PUBLIC ${deps}/simdjson)
target_compile_options(runsift_simdjson PRIVATE -w -g0)
target_compile_definitions(runsift_simdjson PUBLIC SIMDJSON_THREADS_ENABLED=1)
add_library(simdjson::simdjson ALIAS runsift_simdjson)

add_library(runsift_fmt STATIC ${deps}/fmt/format.cc ${deps}/fmt/os.cc)
target_include_directories(runsift_fmt SYSTEM PUBLIC ${deps}/fmt/include)
target_compile_options(runsift_fmt PRIVATE -w -g0)
add_library(fmt::fmt ALIAS runsift_fmt)

# cpp-httplib without poll(): the library's poll variant needs a macro that
# the mingw headers do not define, so it waits with select().
add_library(runsift_httplib STATIC ${deps}/httplib/httplib.cc)
target_include_directories(runsift_httplib SYSTEM PUBLIC ${deps}/httplib)
target_compile_options(runsift_httplib PRIVATE -w -g0)
target_link_libraries(runsift_httplib PUBLIC ws2_32 crypt32)
add_library(PkgConfig::HTTPLIB ALIAS runsift_httplib)

# GoogleTest from the googletest package's sources; its project names its
# targets GTest::gtest, GTest::gmock and GTest::gtest_main.
if(RUNSIFT_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
