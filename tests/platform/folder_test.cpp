#include "platform/folder.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/folder_system.hpp"
#include "testutil.hpp"

namespace runsift::platform {

void PrintTo(const FolderEntry& entry, std::ostream* out) {
  const char* kinds[] = {"file", "folder", "other"};
  *out << entry.path << " (" << kinds[static_cast<int>(entry.kind)] << ")";
}

namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Kind = EntryKind;

// A profile folder "root" beside a folder "outside" that links point to, with
// links that stay inside it, lead out of it and loop. Every
// test runs with the kernel's path resolution (where there is one) and with
// the name-by-name resolution.
class FolderTest : public ::testing::TestWithParam<Resolution> {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    GTEST_SKIP() << "the tree holds a FIFO, which Windows lacks, and symbolic links, "
                    "which wine cannot make";
#endif
    for (const char* file :
         {"h/B.run", "h/a/y.run", "h/a-b.run", "h/a.run", "h/old.run/z.run", "h/\xc3\xa9.run"}) {
      dir_.Write(Root(file), "data of " + std::string(file));
    }
    dir_.Write("outside/secret.run", "secret");
    dir_.Write(Root("h/a/x.run"), "x");
    dir_.Write(Root("h/empty/e.run"), "");
    fs::create_directory(dir_.path() / "root/h/z");
    fs::create_directory_symlink(dir_.path() / "outside", dir_.path() / "root/h/link");
    fs::create_symlink(dir_.path() / "outside/secret.run", dir_.path() / "root/h/file-link.run");
    fs::create_symlink("a/x.run", dir_.path() / "root/h/inner-link.run");
    fs::create_directory_symlink("a", dir_.path() / "root/h/inner-dir");
    fs::create_symlink("loop.run", dir_.path() / "root/h/loop.run");
    fs::create_symlink("../../outside/secret.run", dir_.path() / "root/h/up.run");
    fs::create_symlink("../a/x.run", dir_.path() / "root/h/z/back.run");
#if !defined(_WIN32)
    ASSERT_EQ(mkfifo((dir_.path() / "root/h/fifo.run").c_str(), 0600), 0);
#endif
    auto [folder, err] = Folder::Open((dir_.path() / "root").string(), GetParam());
    ASSERT_TRUE(err.ok()) << err.message();
    folder_ = std::move(folder);
  }

  static std::string Root(const std::string& relative) { return "root/" + relative; }

  // The paths and kinds a walk visits (FolderStampsTest checks the sizes and
  // modifications).
  std::vector<FolderEntry> Walk(std::string_view start, size_t limit = SIZE_MAX) {
    std::vector<FolderEntry> seen;
    unlisted_.clear();
    folder_->Walk(
        start,
        [&](const FolderEntry& entry) {
          seen.push_back({entry.path, entry.kind});
          return seen.size() < limit;
        },
        [&](const Error& err) { unlisted_.push_back(err.message()); });
    return seen;
  }

  TempDir dir_;
  std::unique_ptr<Folder> folder_;
  std::vector<std::string> unlisted_;  // why folders of the last walk could not be listed
};

INSTANTIATE_TEST_SUITE_P(Resolutions, FolderTest,
                         ::testing::Values(Resolution::kBest, Resolution::kStepwise),
                         [](const auto& test) {
                           return test.param == Resolution::kBest ? "Best" : "Stepwise";
                         });

TEST_P(FolderTest, WalksDepthFirstInByteOrderOfNamesWithoutFollowingLinksInside) {
  // Name order, not path order: "a" and its contents come before "a-b.run"
  // although "a/x.run" > "a-b.run"; "B" < "a"; a UTF-8 name after ASCII ones.
  const std::vector<FolderEntry> history = {
      {"h", Kind::kFolder},
      {"h/B.run", Kind::kFile},
      {"h/a", Kind::kFolder},
      {"h/a/x.run", Kind::kFile},
      {"h/a/y.run", Kind::kFile},
      {"h/a-b.run", Kind::kFile},
      {"h/a.run", Kind::kFile},
      {"h/empty", Kind::kFolder},
      {"h/empty/e.run", Kind::kFile},
      {"h/fifo.run", Kind::kOther},
      {"h/file-link.run", Kind::kOther},
      {"h/inner-dir", Kind::kOther},
      {"h/inner-link.run", Kind::kOther},
      {"h/link", Kind::kOther},
      {"h/loop.run", Kind::kOther},
      {"h/old.run", Kind::kFolder},
      {"h/old.run/z.run", Kind::kFile},
      {"h/up.run", Kind::kOther},
      {"h/z", Kind::kFolder},
      {"h/z/back.run", Kind::kOther},
      {"h/\xc3\xa9.run", Kind::kFile},
  };
  const std::string outside = (dir_.path() / "outside").string();
  std::vector<FolderEntry> whole = {{".", Kind::kFolder}};
  whole.insert(whole.end(), history.begin(), history.end());
  struct Case {
    std::string_view start;
    std::vector<FolderEntry> want;
  } cases[] = {
      {"h", history},
      {"./h//", history},
      {"", whole},
      {".", whole},
      {"h/a", {history.begin() + 2, history.begin() + 5}},
      {"h/a/x.run", {{"h/a/x.run", Kind::kFile}}},
      {"h/link", {{"h/link", Kind::kOther}}},
      {"h/link/secret.run", {}},
      // A start reached through a link that stays inside is walked.
      {"h/inner-dir",
       {{"h/inner-dir", Kind::kFolder},
        {"h/inner-dir/x.run", Kind::kFile},
        {"h/inner-dir/y.run", Kind::kFile}}},
      {"h/inner-dir/x.run", {{"h/inner-dir/x.run", Kind::kFile}}},
      {"h/loop.run", {{"h/loop.run", Kind::kOther}}},
      {"h/missing", {}},
      {"h/a.run/x", {}},
      {"../outside", {}},
      {"h/../../outside", {}},
      {outside, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Walk(c.start), c.want) << "start: " << c.start;
    EXPECT_EQ(unlisted_, std::vector<std::string>{}) << "start: " << c.start;
  }
  EXPECT_EQ(Walk("h", 3), std::vector<FolderEntry>(history.begin(), history.begin() + 3));
}

TEST_P(FolderTest, ReadsFilesAndRefusesPathsThatLeaveTheFolder) {
  struct Case {
    std::string_view path;
    std::string want;  // the content, or the error text
    bool ok;
  } cases[] = {
      {"h/a/x.run", "x", true},
      {"./h//a/x.run", "x", true},
      {"h/empty/e.run", "", true},
      {"h/\xc3\xa9.run", "data of h/\xc3\xa9.run", true},
      {"../outside/secret.run", "open ../outside/secret.run: path leaves the folder", false},
      {"h/a/../../../outside/secret.run",
       "open h/a/../../../outside/secret.run: path leaves the folder", false},
      {"/etc/passwd", "open /etc/passwd: path leaves the folder", false},
      // Links are followed while they stay inside.
      {"h/inner-link.run", "x", true},
      {"h/inner-dir/y.run", "data of h/a/y.run", true},
      {"h/z/back.run", "x", true},
      {"h/file-link.run", "open h/file-link.run: path leaves the folder", false},
      {"h/link/secret.run", "open h/link/secret.run: path leaves the folder", false},
      {"h/up.run", "open h/up.run: path leaves the folder", false},
      {"h/loop.run", "open h/loop.run: too many levels of symbolic links", false},
      {"h/inner-dir", "read h/inner-dir: is a directory", false},
      {"h/missing.run", "open h/missing.run: no such file or directory", false},
      {"h/a.run/x", "open h/a.run/x: not a directory", false},
      {"h/a", "read h/a: is a directory", false},
      {"h/fifo.run", "read h/fifo.run: not a regular file", false},
  };
  std::string buffer = "left over";
  for (const auto& c : cases) {
    Error err = folder_->ReadFile(c.path, buffer);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << c.path << ": " << err.message();
      EXPECT_EQ(buffer, c.want) << c.path;
    } else {
      EXPECT_EQ(err.message(), c.want);
      EXPECT_EQ(buffer, "") << c.path;
    }
  }
}

TEST_P(FolderTest, ReusesTheBufferAcrossReads) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  dir_.Write(Root("big.run"), big);
  std::string buffer;
  ASSERT_TRUE(folder_->ReadFile("big.run", buffer).ok());
  EXPECT_EQ(buffer, big);
  const char* storage = buffer.data();
  ASSERT_TRUE(folder_->ReadFile("h/a/x.run", buffer).ok());
  EXPECT_EQ(buffer, "x");
  ASSERT_TRUE(folder_->ReadFile("big.run", buffer).ok());
  EXPECT_EQ(buffer, big);
  EXPECT_EQ(buffer.data(), storage);
}

TEST_P(FolderTest, RefusesAFileTooLargeToHold) {
  dir_.Write(Root("huge.run"), "");
  fs::resize_file(dir_.path() / Root("huge.run"), kMaxFileBytes + 1);  // sparse: no disk used
  std::string buffer;
  EXPECT_EQ(folder_->ReadFile("huge.run", buffer).message(), "read huge.run: file too large");
  EXPECT_TRUE(buffer.empty());
}

TEST_P(FolderTest, FailsEveryAccessAfterClose) {
  ASSERT_TRUE(folder_->Close().ok());
  std::string buffer;
  EXPECT_EQ(folder_->ReadFile("h/a/x.run", buffer).message(), "open h/a/x.run: folder is closed");
  EXPECT_EQ(Walk("h"), std::vector<FolderEntry>{});
  EXPECT_FALSE(folder_->Close().ok());
}

// Readers at work while the folder closes get the file's bytes or the closed
// error, never anything else; ThreadSanitizer checks the handover.
TEST_P(FolderTest, CloseWhileReading) {
  std::atomic<int> reads{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::string buffer;
      for (;;) {
        Error err = folder_->ReadFile("h/a/x.run", buffer);
        ++reads;
        if (err) {
          EXPECT_EQ(err.message(), "open h/a/x.run: folder is closed");
          ++finished;
          return;
        }
        EXPECT_EQ(buffer, "x");
      }
    });
  }
  while (reads < 100 && finished == 0) std::this_thread::yield();
  EXPECT_TRUE(folder_->Close().ok());
  for (auto& reader : readers) reader.join();
}

TEST_P(FolderTest, AFolderThatCannotBeListedContributesNothingAndSaysWhy) {
  if (testing::PermissionsDoNotBind()) {
    GTEST_SKIP() << "permissions do not bind the superuser, and Windows has no permission bits";
  }
  fs::permissions(dir_.path() / "root/h/a", fs::perms::none);
  std::vector<FolderEntry> seen = Walk("h");
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[2], (FolderEntry{"h/a", Kind::kFolder}));
  EXPECT_EQ(seen[3], (FolderEntry{"h/a-b.run", Kind::kFile}));
  EXPECT_EQ(unlisted_, std::vector<std::string>{"list h/a: permission denied"});
}

// Names beyond ASCII, on Windows too, where they pass through UTF-16: the
// walk orders them by their UTF-8 bytes (U+FF41 before U+1F600, which UTF-16
// orders the other way round, as a surrogate pair), and every path it gives
// reads the file back.
TEST(FolderNamesTest, WalksNamesBeyondAsciiInByteOrderAndReadsThemBack) {
  TempDir dir;
  const std::string long_name = [] {
    std::string name;
    for (int i = 0; i < 70; ++i) name += "\xc3\xa9";  // 140 bytes, 70 UTF-16 units
    return name + ".run";
  }();
  const std::vector<FolderEntry> want = {
      {"h", Kind::kFolder},
      {"h/B.run", Kind::kFile},
      {"h/a.run", Kind::kFile},
      {"h/" + long_name, Kind::kFile},
      {"h/\xe6\x97\xa5", Kind::kFolder},
      {"h/\xe6\x97\xa5/x.run", Kind::kFile},
      {"h/\xef\xbd\x81.run", Kind::kFile},
      {"h/\xf0\x9f\x98\x80.run", Kind::kFile},
  };
  for (const FolderEntry& entry : want) {
    if (entry.kind == Kind::kFile) dir.Write("root/" + entry.path, "data of " + entry.path);
  }
  auto [folder, err] = Folder::Open(testing::Utf8(dir.path() / "root"));
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<FolderEntry> seen;
  std::vector<std::string> unlisted;
  folder->Walk(
      "h",
      [&](const FolderEntry& entry) {
        seen.push_back({entry.path, entry.kind});
        return true;
      },
      [&](const Error& failed) { unlisted.push_back(failed.message()); });
  EXPECT_EQ(seen, want);
  EXPECT_EQ(unlisted, std::vector<std::string>{});
  std::string buffer;
  for (const FolderEntry& entry : want) {
    if (entry.kind != Kind::kFile) continue;
    EXPECT_EQ(folder->ReadFile(entry.path, buffer).message(), "") << entry.path;
    EXPECT_EQ(buffer, "data of " + entry.path);
  }
}

// A walk tells each file its size and modification as listed, so that a
// reader can pass over a file it has read as it is: a file rewritten in place
// lists otherwise, its sibling as before.
TEST(FolderStampsTest, WalkTellsEachFileItsSizeAndModification) {
  TempDir dir;
  dir.Write("root/h/a.run", "12345");
  dir.Write("root/h/sub/b.run", "x");
  const fs::path a = dir.path() / "root/h/a.run";
  const auto written = fs::last_write_time(a) - std::chrono::hours(1);
  fs::last_write_time(a, written);
  auto [folder, err] = Folder::Open(testing::Utf8(dir.path() / "root"));
  ASSERT_TRUE(err.ok()) << err.message();
  auto walk = [&folder](std::string_view start) {
    std::vector<FolderEntry> seen;
    folder->Walk(
        start,
        [&](const FolderEntry& entry) {
          seen.push_back(entry);
          return true;
        },
        [](const Error&) {});
    return seen;
  };

  const std::vector<FolderEntry> before = walk("h");
  ASSERT_EQ(before.size(), 4u);
  for (const FolderEntry& entry : before) {
    const bool file = entry.kind == Kind::kFile;
    EXPECT_EQ(entry.modified.has_value(), file) << entry.path;
    EXPECT_EQ(entry.size, entry.path == "h/a.run" ? 5u : file ? 1u : 0u) << entry.path;
  }
  // A walk that starts at a file tells it as the listing does.
  EXPECT_EQ(walk("h/a.run"), std::vector<FolderEntry>{before[1]});

  // Rewritten in place with as many bytes: the modification alone differs.
  dir.Write("root/h/a.run", "54321");
  fs::last_write_time(a, written + std::chrono::seconds(1));
  const std::vector<FolderEntry> after = walk("h");
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[1].size, 5u);
  EXPECT_NE(after[1].modified, before[1].modified);
  EXPECT_EQ(after[3], before[3]);  // h/sub/b.run
}

// The system's listing of one folder, which a watcher reads again when names
// change: every entry with its kind, a file's size when asked, and links told
// apart from other entries.
TEST(FolderSystemTest, ListsOneFolderWithKindsSizesAndLinks) {
  TempDir dir;
  dir.Write("root/a.run", "12345");
  dir.Write("root/sub/x.run", "x");
  const bool links = testing::MakeLink(dir.path() / "root/sub", dir.path() / "root/link");
  auto [root, err] = folder_system::OpenRoot(testing::Utf8(dir.path() / "root"), Resolution::kBest);
  ASSERT_TRUE(err.ok()) << err.message();
  const folder_system::Path top{{}, "."};
  for (bool sizes : {false, true}) {
    std::vector<folder_system::Entry> listed;
    EXPECT_EQ(root->List(top, sizes, [&](folder_system::Entry&& e) { listed.push_back(e); }), "");
    std::sort(listed.begin(), listed.end(),
              [](const auto& x, const auto& y) { return x.name < y.name; });
    ASSERT_EQ(listed.size(), links ? 3u : 2u);
    EXPECT_EQ(listed[0].name, "a.run");
    EXPECT_EQ(listed[0].kind, Kind::kFile);
    EXPECT_EQ(listed[0].size, sizes ? 5u : 0u);
    EXPECT_EQ(listed[0].modified.has_value(), sizes);
    if (links) {
      EXPECT_EQ(listed[1].name, "link");
      EXPECT_EQ(listed[1].kind, Kind::kOther);
      EXPECT_TRUE(listed[1].link);
    }
    const folder_system::Entry& sub = listed.back();
    EXPECT_EQ(sub.name, "sub");
    EXPECT_EQ(sub.kind, Kind::kFolder);
    EXPECT_FALSE(sub.link);
    EXPECT_EQ(sub.size, 0u);
    EXPECT_FALSE(sub.modified.has_value());
  }
  std::optional<folder_system::Entry> file = root->Examine({{"sub", "x.run"}, "sub/x.run"});
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->kind, Kind::kFile);
  EXPECT_EQ(file->size, 1u);
  EXPECT_TRUE(file->modified.has_value());
  EXPECT_FALSE(root->Examine({{"missing"}, "missing"}).has_value());
  ASSERT_TRUE(root->Close().ok());
  EXPECT_EQ(root->List(top, false, [](folder_system::Entry&&) {}), folder_system::kClosed);
}

TEST(FolderOpenTest, OpensFoldersOnlyAndNamesTheCause) {
  TempDir dir;
  dir.Write("file", "");
  fs::create_directory(dir.path() / "real");
  dir.Write("real/x.run", "x");
  std::error_code no_link;
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link", no_link);
  const std::string base = dir.path().string();

  // A missing folder is named with the system's own text: on Windows, in
  // the user's language.
#if defined(_WIN32)
  const char* kMissing = nullptr;
#else
  const char* kMissing = ": no such file or directory";
#endif
  for (auto [path, want] :
       {std::pair{base + "/missing", kMissing}, std::pair{base + "/file", ": not a directory"}}) {
    auto [folder, err] = Folder::Open(path);
    EXPECT_EQ(folder, nullptr);
    if (want != nullptr) {
      EXPECT_EQ(err.message(), "open " + path + want);
    } else {
      EXPECT_TRUE(err.message().starts_with("open " + path + ": ")) << err.message();
      EXPECT_GT(err.message().size(), ("open " + path + ": ").size()) << err.message();
    }
  }
  EXPECT_TRUE(Folder::Open("").err.ok());  // the working folder
  // The root itself may be reached through a link.
  if (no_link) GTEST_SKIP() << "symbolic links cannot be made here: " << no_link.message();
  auto [linked, err] = Folder::Open(base + "/link");
  ASSERT_TRUE(err.ok()) << err.message();
  std::string buffer;
  EXPECT_TRUE(linked->ReadFile("x.run", buffer).ok());
  EXPECT_EQ(buffer, "x");
}

}  // namespace
}  // namespace runsift::platform
