# The libraries of the Windows build, compiled from the sources that
# tools/windows-deps.sh prepared out of Debian's source packages, under the
# target names the Linux build gets from find_package. They are built with
# the project's compiler but not its warnings, and without debug information:
# they are not our code, and a crash trace needs none from them.
#
# Line tables are all that addr2line needs for a crash trace, and they keep
# the objects and links of the many test programs small. A directory option:
# it comes after the build type's -g, which it replaces.
add_compile_options(-g1)

set(RUNSIFT_WINDOWS_DEPS "${PROJECT_BINARY_DIR}/deps" CACHE PATH
  "Folder prepared by tools/windows-deps.sh")
set(deps ${RUNSIFT_WINDOWS_DEPS})
foreach(stamp sqlite simdjson fmt httplib)
  if(NOT EXISTS ${deps}/${stamp}/.done)
    message(FATAL_ERROR "${deps}/${stamp} is missing: run tools/windows-deps.sh ${deps}")
  endif()
endforeach()

# SQLite with the options of Debian's libsqlite3 (debian/rules and its
# configure switches), so that both builds answer the same statements.
add_library(runsift_sqlite3 STATIC ${deps}/sqlite/sqlite3.c)
target_include_directories(runsift_sqlite3 SYSTEM PUBLIC ${deps}/sqlite)
target_compile_options(runsift_sqlite3 PRIVATE -w -fno-strict-aliasing -g0)
target_compile_definitions(runsift_sqlite3 PRIVATE
  SQLITE_SECURE_DELETE SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_ENABLE_FTS3 SQLITE_ENABLE_FTS3_PARENTHESIS SQLITE_ENABLE_FTS4 SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_RTREE=1 SQLITE_SOUNDEX=1 SQLITE_ENABLE_UNLOCK_NOTIFY
  SQLITE_OMIT_LOOKASIDE=1 SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ALLOW_ROWID_IN_VIEW
  SQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 SQLITE_ENABLE_LOAD_EXTENSION SQLITE_ENABLE_JSON1
  SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_THREADSAFE=1 SQLITE_ENABLE_FTS3_TOKENIZER=1
  SQLITE_USE_URI=1 SQLITE_MAX_SCHEMA_RETRY=25 SQLITE_ENABLE_PREUPDATE_HOOK
  SQLITE_ENABLE_SESSION SQLITE_ENABLE_STMTVTAB SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_ENABLE_MATH_FUNCTIONS)
add_library(SQLite::SQLite3 ALIAS runsift_sqlite3)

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
