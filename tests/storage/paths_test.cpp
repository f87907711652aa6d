/*
 * Checks how the cache folder is chosen from the environment, how the database path inside it is
 * made, and how the storage options take that path as their default. UserCacheDir is fed a fake
 * environment, so its cases leave the real one alone, while DeclareOptions reads the process's own
 * variable, which its test sets and puts back. The ResolveCache blocks share one temporary folder
 * and build on each other: later ones count or link to folders that earlier ones made, so their
 * order matters.
 */
#include "storage/paths.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "options.hpp"
#include "platform/cache_dir.hpp"
#include "storage/storage.hpp"
#include "testutil.hpp"

namespace runsift::storage {
namespace {
namespace fs = std::filesystem;

// The lookup owns its copy of the map, so it may outlive the caller's. A missing name gives
// nullopt, but a name set to "" gives an empty path, which keeps the two cases apart. Values go
// through u8string so that their bytes are read as UTF-8 on Windows too, not in the narrow code
// page.
platform::EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<fs::path> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return fs::path(std::u8string(it->second.begin(), it->second.end()));
  };
}

#if defined(_WIN32)
// Windows: XDG_CACHE_HOME when absolute (a leading %USERPROFILE% is the
// profile folder), else the local application-data folder, which the known
// folders give here whatever the environment says.
TEST(CacheDirTest, FromTheEnvironment) {
  const fs::path local = platform::UserCacheDir(FakeEnv({}));
  ASSERT_TRUE(local.is_absolute()) << local;
  EXPECT_EQ(local.filename(), "cache");
  const std::string jorvik = "C:\\prof\\J\xc3\xb6rvik\\cache";
  // The %USERPROFILE% case finds the profile folder from `local`: three parents strip "cache" and
  // the two folders above it.
  struct Case {
    std::map<std::string, std::string> env;
    fs::path want;
  } cases[] = {
      {{{"XDG_CACHE_HOME", "C:\\xdg\\cache"}}, "C:\\xdg\\cache"},
      {{{"XDG_CACHE_HOME", jorvik}}, fs::path(std::u8string(jorvik.begin(), jorvik.end()))},
      {{{"XDG_CACHE_HOME", "relative\\cache"}}, local},
      {{{"XDG_CACHE_HOME", ""}}, local},
      {{{"XDG_CACHE_HOME", "%USERPROFILE%\\c"}},
       local.parent_path().parent_path().parent_path() / "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::UserCacheDir(FakeEnv(c.env)), c.want) << c.env.begin()->second;
  }
}
#else
TEST(CacheDirTest, FromTheEnvironment) {
  // Only absolute folders count: a relative or empty XDG_CACHE_HOME falls back to HOME plus
  // .cache, and a relative or missing HOME gives an empty path. %USERPROFILE% stands for HOME
  // itself, so "%USERPROFILE%/c" gives /home/u/c, without .cache.
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"XDG_CACHE_HOME", "/xdg/cache"}, {"HOME", "/home/u"}}, "/xdg/cache"},
      {{{"XDG_CACHE_HOME", "relative/cache"}, {"HOME", "/home/u"}}, "/home/u/.cache"},
      {{{"XDG_CACHE_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.cache"},
      {{{"XDG_CACHE_HOME", "%USERPROFILE%/c"}, {"HOME", "/home/u"}}, "/home/u/c"},
      {{{"XDG_CACHE_HOME", "%USERPROFILE%/c"}}, ""},
      {{{"HOME", "/home/u"}}, "/home/u/.cache"},
      {{{"HOME", "home/u"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // The last case has no variables, so the failure text is gathered in a loop instead of read
    // from the first entry.
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(platform::UserCacheDir(FakeEnv(c.env)), fs::path(c.want)) << shown;
  }
}
#endif

#if !defined(_WIN32)
// If stat fails, the zeroed struct makes this return 0 besides the recorded failure.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}
#endif

TEST(ResolveCacheTest, CreatesTheFolderOrNamesIt) {
  testing::TempDir dir;
  {  // missing parents are created too, for the owner only
#if !defined(_WIN32)
    // With this mask a plain mkdir would give 0755, so 0700 below must come from ResolveCache
    // itself.
    umask(022);
#endif
    auto [path, err] = ResolveCache(dir.path() / "a" / "b");
    EXPECT_EQ(err, Error());
    EXPECT_EQ(path, (dir.path() / "a" / "b" / "runsift" / "db.sqlite3").string());
#if !defined(_WIN32)  // no permission bits there
    EXPECT_EQ(Mode(dir.path() / "a"), 0700u);
    EXPECT_EQ(Mode(dir.path() / "a" / "b" / "runsift"), 0700u);
#endif
  }
  {  // a file in the way
    dir.Write("file", "");
    auto [path, err] = ResolveCache(dir.path() / "file");
    EXPECT_EQ(path, "");
    EXPECT_EQ(err.message(), "could not create any of the following paths: [" +
                                 (dir.path() / "file" / "runsift").string() + "]");
  }
  {  // no cache folder: relative to the working folder
    fs::path cwd = fs::current_path();
    // The working folder is put back before the checks, which therefore look for the relative
    // result under dir.
    fs::current_path(dir.path());
    auto [path, err] = ResolveCache({});
    fs::current_path(cwd);
    EXPECT_EQ(err, Error());
    EXPECT_EQ(path, (fs::path("runsift") / "db.sqlite3").string());
    EXPECT_TRUE(fs::is_directory(dir.path() / "runsift"));
  }
  {  // letters beyond ASCII stay what they are, and make no second folder
    fs::path cache = dir.path() / fs::path(u8"J\u00f6rvik \u00c6r\u00f8");
    auto [path, err] = ResolveCache(cache);
    EXPECT_EQ(err, Error());
    EXPECT_EQ(path, testing::Utf8(cache / "runsift" / "db.sqlite3"));
    EXPECT_TRUE(fs::is_directory(cache / "runsift"));
    // A wrongly encoded name would show up as a fourth folder; "file" is not a directory and is
    // not counted.
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) entries += entry.is_directory();
    EXPECT_EQ(entries, 3u);  // a, runsift and the cache
  }
  {  // a folder reached through a symbolic link counts
    std::error_code ec;
    fs::create_directory_symlink(dir.path() / "a" / "b", dir.path() / "link", ec);
    // The skip leaves the whole test, so this block has to stay last.
    if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
    auto [path, err] = ResolveCache(dir.path() / "link");
    EXPECT_EQ(err, Error());
    // The path keeps the link's name rather than its target's.
    EXPECT_EQ(path, (dir.path() / "link" / "runsift" / "db.sqlite3").string());
  }
}

TEST(DeclareOptionsTest, DefaultPathAndOptions) {
  testing::TempDir dir;
  const char* old = std::getenv("XDG_CACHE_HOME");
  // Copied because SetEnv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  testing::SetEnv("XDG_CACHE_HOME", testing::Utf8(dir.path()));
  options::OptionSet set("runsift");
  DeclareOptions(set);
  testing::SetEnv("XDG_CACHE_HOME", saved);

  const std::string want = (dir.path() / "runsift" / "db.sqlite3").string();
  EXPECT_EQ(Cache, want);
  EXPECT_EQ(CacheErr, Error());
  EXPECT_TRUE(fs::is_directory(dir.path() / "runsift"));
  EXPECT_EQ(Db, want);
  EXPECT_TRUE(Reset);
  EXPECT_FALSE(Headless);

  // Here -h means headless, not help, so the outcome is still kRun.
  auto outcome = set.Parse({"-h", "--reindex=false", "--database", "/x/y.db"});
  EXPECT_EQ(outcome.action, options::OptionSet::Outcome::Action::kRun) << outcome.error_text;
  EXPECT_FALSE(Reset);
  EXPECT_TRUE(Headless);
  EXPECT_EQ(Db, "/x/y.db");
  const std::string usage = set.Usage();
  EXPECT_NE(usage.find("reindex all runs"), std::string::npos) << usage;
  EXPECT_NE(usage.find("do not open ui"), std::string::npos) << usage;
  EXPECT_NE(usage.find("file path for database"), std::string::npos) << usage;
}

}  // namespace
}  // namespace runsift::storage
