// A pool of worker threads that runs tasks handed to it one at a time, each task's result (or
// exception) given back through its future, so that the caller collects the results in the
// order it handed the tasks out, whatever order they finish in.
#ifndef VANDREL_UTIL_ORDERED_POOL_H_
#define VANDREL_UTIL_ORDERED_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vandrel {

template <typename Result>
class OrderedPool {
 public:
  // Starts up to `workers` threads, each of which calls `on_start` (when given) before its first
  // task. With no worker (none asked for, or the host refused threads) Run works on the
  // caller's thread.
  OrderedPool(size_t workers, std::function<void()> on_start) : on_start_(std::move(on_start)) {
    try {
      for (size_t i = 0; i < workers; ++i) {
        threads_.emplace_back([this] {
          if (on_start_) on_start_();
          Work();
        });
      }
    } catch (const std::system_error&) {
    }
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;
  ~OrderedPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }  // the jthreads join here, after the queue has run dry

  // The task's result, or its exception, once a worker has run it.
  std::future<Result> Run(std::packaged_task<Result()> task) {
    auto result = task.get_future();
    if (threads_.empty()) {
      task();
      return result;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result;
  }

 private:
  void Work() {
    for (;;) {
      std::packaged_task<Result()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  const std::function<void()> on_start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the queue goes
};

}  // namespace vandrel

#endif  // VANDREL_UTIL_ORDERED_POOL_H_
