// The ordered pool: results come back in the order the tasks went in, with or without workers,
// errors through their own future, and every task handed out runs before the pool is gone.
#include "util/ordered_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vandrel {
namespace {

TEST(OrderedPoolTest, ResultsAndErrorsComeBackInTheOrderHandedOut) {
  for (const size_t workers : {size_t{0}, size_t{1}, size_t{4}}) {
    std::atomic<int> started = 0;
    auto pool = std::make_unique<OrderedPool<int>>(workers, [&] { ++started; });
    std::vector<std::future<int>> results;
    for (int i = 0; i < 200; ++i) {
      results.push_back(pool->Run(std::packaged_task<int()>([i] {
        if (i % 7 == 3) throw std::runtime_error("task " + std::to_string(i));
        // Later tasks finish first now and then, so that the order is the futures' alone.
        if (i % 5 == 0) std::this_thread::yield();
        return i * i;
      })));
    }
    for (int i = 0; i < 200; ++i) {
      if (i % 7 == 3) {
        EXPECT_THROW(results[i].get(), std::runtime_error) << workers << " workers, task " << i;
      } else {
        EXPECT_EQ(results[i].get(), i * i) << workers << " workers";
      }
    }
    pool.reset();  // joins the workers, each of which has started by then
    EXPECT_EQ(started.load(), static_cast<int>(workers));
  }
}

TEST(OrderedPoolTest, TasksLeftInTheQueueRunBeforeThePoolIsGone) {
  std::atomic<int> ran = 0;
  {
    OrderedPool<int> pool(2, nullptr);
    for (int i = 0; i < 100; ++i) (void)pool.Run(std::packaged_task<int()>([&] { return ++ran; }));
  }
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace vandrel
