# SQLite, compiled into the program from the amalgamation that
# tools/source-deps.sh makes out of Debian's source package (the same code as
# Debian's libsqlite3), under the target name find_package gives.
#
# Compiled in rather than linked, for the options: Debian's shared library is
# built for every program at once (a lookaside allocator switched off,
# deleted content overwritten, the session and pre-update hooks, full-text
# search), and each of those costs the writer time on every row. Here the
# engine has what runsift and the SQL box use, and no more:
# - memory statistics off (they take a global mutex on every allocation);
# - URI file names (--database accepts them), the math functions and
#   LIKE that never matches a blob, as Debian's library has them;
# - no extension loading, no shared cache, nothing deprecated;
# - connections serialised (SQLITE_THREADSAFE=1), as Debian's: a pooled
#   connection passes from thread to thread;
# - what the system offers, which the engine cannot find out by itself
#   (Debian's configure script tells its library the same): on POSIX,
#   sleeps shorter than a second (without usleep, each pause of the engine's
#   own, such as a reader's retry while a checkpoint holds the log, lasts a
#   whole second), positioned reads and writes (no seek before each), and
#   the thread-safe time conversions; on Linux, fdatasync and
#   malloc_usable_size (no size header on each allocation).
# Its own warnings and sanitizers are not ours to fix: it is built without
# them, and optimised in every build type.
set(RUNSIFT_DEPS "${PROJECT_SOURCE_DIR}/build-deps" CACHE PATH
  "Folder prepared by tools/source-deps.sh")
if(NOT EXISTS ${RUNSIFT_DEPS}/sqlite/.done)
  message(FATAL_ERROR
    "${RUNSIFT_DEPS}/sqlite is missing: run tools/source-deps.sh ${RUNSIFT_DEPS} sqlite")
endif()
add_library(runsift_sqlite3 STATIC ${RUNSIFT_DEPS}/sqlite/sqlite3.c)
target_include_directories(runsift_sqlite3 SYSTEM PUBLIC ${RUNSIFT_DEPS}/sqlite)
target_compile_options(runsift_sqlite3 PRIVATE -w -fno-strict-aliasing -O2 -g0)
target_compile_definitions(runsift_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_USE_URI=1
  SQLITE_ENABLE_MATH_FUNCTIONS SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_OMIT_LOAD_EXTENSION SQLITE_OMIT_SHARED_CACHE SQLITE_OMIT_DEPRECATED
  SQLITE_MAX_SCHEMA_RETRY=25)
if(NOT WIN32)
  target_compile_definitions(runsift_sqlite3 PRIVATE
    HAVE_USLEEP=1 HAVE_PREAD=1 HAVE_PWRITE=1 HAVE_LOCALTIME_R=1 HAVE_GMTIME_R=1)
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_compile_definitions(runsift_sqlite3 PRIVATE
    HAVE_FDATASYNC=1 HAVE_MALLOC_H=1 HAVE_MALLOC_USABLE_SIZE=1)
endif()
find_package(Threads REQUIRED)
target_link_libraries(runsift_sqlite3 PUBLIC Threads::Threads)
if(NOT WIN32)
  target_link_libraries(runsift_sqlite3 PUBLIC m)
endif()
add_library(SQLite::SQLite3 ALIAS runsift_sqlite3)
