#include "platform/tasks.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace runsift::platform {
namespace {

// Every worker runs a task that starts tasks of its own and waits for them:
// the waits must not hold back the tasks they wait for.
TEST(TaskGroupTest, NestedWaitsOnABusyPoolFinish) {
  TaskPool pool("test", 2);
  std::atomic<int> leaves{0};
  TaskGroup outer(pool);
  for (int i = 0; i < 6; ++i) {
    outer.Run([&] {
      TaskGroup inner(pool);
      for (int k = 0; k < 4; ++k) inner.Run([&] { ++leaves; });
      inner.Wait();
    });
  }
  outer.Wait();
  EXPECT_EQ(leaves, 24);
}

TEST(InFlightTest, AddBlocksAtTheLimitAndWaitSeesZero) {
  InFlight in_flight(2);
  std::atomic<int> peak{0}, now{0};
  TaskPool pool("test", 4);
  for (int i = 0; i < 20; ++i) {
    in_flight.Add();
    pool.Submit([&] {
      int current = ++now;
      int seen = peak.load();
      while (current > seen && !peak.compare_exchange_weak(seen, current)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --now;
      in_flight.Done();
    });
  }
  in_flight.Wait();
  EXPECT_EQ(now, 0);
  EXPECT_LE(peak, 2);
}

// Many threads take pieces of a budget of 100 bytes at once, some larger
// than the whole: the bytes held never exceed the larger of the limit and
// the piece in hand, and a large piece is held alone.
TEST(ByteBudgetTest, HeldBytesStayUnderTheLimitOrOnePieceAlone) {
  ByteBudget budget(100);
  std::atomic<uint64_t> held{0};
  std::atomic<uint64_t> worst_excess{0};  // bytes held beyond what the rule allows
  const uint64_t sizes[] = {10, 40, 60, 250, 1, 100, 99, 30};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const uint64_t size = sizes[(t + i) % std::size(sizes)];
        ByteBudget::Lease lease = budget.Acquire(size);
        const uint64_t now = held += size;
        const uint64_t allowed = std::max<uint64_t>(100, size);
        if (now > allowed) worst_excess = std::max<uint64_t>(worst_excess, now - allowed);
        std::this_thread::yield();
        held -= size;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(worst_excess, 0u);
}

}  // namespace
}  // namespace runsift::platform
