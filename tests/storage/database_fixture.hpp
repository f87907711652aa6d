// A database of the test's own, in a folder of its own: each test opens it
// (again, as a restart would) with the settings it chose.
#pragma once

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "stats/db.hpp"
#include "storage/paths.hpp"
#include "storage/storage.hpp"
#include "testutil.hpp"

namespace runsift::storage {

class DatabaseTest : public ::testing::Test {
 protected:
  // Closes the open database, if any, and opens settings_.db anew: db_ is
  // the database, or null when the start failed with the error returned.
  // A new file in dir_, the default start (--reindex), no cache error.
  Settings InFolder() const {
    Settings settings;
    settings.db = PathText(dir_.path() / "db.sqlite3");
    return settings;
  }

  Error Open(std::span<const stats::Row> types = stats::Types) {
    db_.reset();
    auto [db, err] = storage::Open(settings_, types);
    db_ = std::move(db);
    return err;
  }

  // Keeps a text that rows view until the test's database is closed.
  std::string_view Keep(std::string text) { return kept_.emplace_back(std::move(text)); }

  testing::TempDir dir_;
  Settings settings_ = InFolder();
  std::deque<std::string> kept_;  // see Keep
  std::unique_ptr<Database> db_;  // closed before dir_ and kept_ go
};

}  // namespace runsift::storage
