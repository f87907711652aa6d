#include "storage/pool.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace runsift::storage {
namespace {

// Connections the test opener has made; each is a scratch database of its own.
std::atomic<int> opened{0};

Result<std::unique_ptr<sqlite::Connection>> OpenCounted(const std::string&) {
  ++opened;
  return sqlite::Connection::OpenScratch();
}

std::vector<Lease> AcquireMany(Pool& pool, int n) {
  std::vector<Lease> leases;
  for (int i = 0; i < n; ++i) {
    auto [lease, err] = pool.Acquire();
    EXPECT_TRUE(err.ok()) << err.message();
    leases.push_back(std::move(lease));
  }
  return leases;
}

// A pool keeps at most its cap of idle connections: a burst of readers may
// open more, and all but the cap close as they come back.
TEST(PoolTest, KeepsNoMoreIdleConnectionsThanItsCap) {
  opened = 0;
  Pool pool("test.pool", &OpenCounted, 2);
  pool.Open("unused");
  AcquireMany(pool, 3);  // three open at once, all given back
  EXPECT_EQ(opened, 3);
  AcquireMany(pool, 3);  // two come from the pool, one is opened anew
  EXPECT_EQ(opened, 4);
  EXPECT_TRUE(pool.Close().ok());
}

// Close refuses new leases at once; a lease that outlives the close, or an
// opening that came after it, closes its connection instead of pooling it.
TEST(PoolTest, ALeaseOfAnEarlierOpeningIsNotPooled) {
  opened = 0;
  Pool pool("test.pool", &OpenCounted, 4);
  pool.Open("unused");
  {
    std::vector<Lease> held = AcquireMany(pool, 1);
    EXPECT_TRUE(pool.Close().ok());
    auto [none, closed] = pool.Acquire();
    EXPECT_EQ(closed, ErrClosed);
    EXPECT_FALSE(none);
    pool.Open("unused");
  }  // the lease from before the close ends here
  AcquireMany(pool, 1);
  EXPECT_EQ(opened, 2) << "the connection of the first opening came back into the pool";
  EXPECT_TRUE(pool.Close().ok());
}

}  // namespace
}  // namespace runsift::storage
