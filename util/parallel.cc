// The threads kept for RunOnThreads: a run hands them thousands of short calls (reading a group
// of packets, laying out a batch of a file), and starting threads for each cost more than the
// calls took.
#include "util/parallel.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vandrel {
namespace {

// Enough for the widest nesting the run makes (16 files written at once, each laid out on a few
// threads), few enough that a refused thread never matters: the caller does what is left.
constexpr size_t kMostKeptThreads = 64;

class KeptThreads {
 public:
  // Never destroyed: a thread that calls RunOnThreads from another object's destructor at exit
  // still finds it. The kept threads wait until the process ends.
  static KeptThreads& Get() {
    static KeptThreads* const threads = new KeptThreads;
    return *threads;
  }

  void Run(size_t helpers, const std::function<void()>& work) {
    Call call;
    call.work = &work;
    {
      std::lock_guard lock(mutex_);
      for (size_t i = 0; i < helpers; ++i) offered_.push_back(&call);
      StartThreadsFor(offered_.size());
    }
    if (helpers == 1)
      wake_.notify_one();
    else
      wake_.notify_all();
    work();
    std::unique_lock lock(mutex_);
    std::erase(offered_, &call);  // not begun: the caller's own call did their share
    call.done.wait(lock, [&] { return call.finished == call.started; });
  }

 private:
  struct Call {
    const std::function<void()>* work = nullptr;
    size_t started = 0;
    size_t finished = 0;
    std::condition_variable done;
  };

  // With mutex_ held: threads enough that each offered call finds one waiting.
  void StartThreadsFor(size_t offered) {
    while (waiting_ + starting_ < offered && threads_ < kMostKeptThreads) {
      try {
        std::thread(&KeptThreads::Serve, this).detach();
      } catch (const std::system_error&) {
        return;  // the callers do the work themselves
      }
      ++starting_;
      ++threads_;
    }
  }

  void Serve() {
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
      ++waiting_;
      wake_.wait(lock, [this] { return !offered_.empty(); });
      --waiting_;
      Call& call = *offered_.front();
      offered_.pop_front();
      ++call.started;
      lock.unlock();
      (*call.work)();
      lock.lock();
      if (++call.finished == call.started) call.done.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Call*> offered_;  // one entry per helper a caller asked for
  size_t waiting_ = 0;         // threads waiting for an offer
  size_t starting_ = 0;        // threads started that have not yet waited
  size_t threads_ = 0;
};

}  // namespace

void RunWithKeptThreads(size_t helpers, const std::function<void()>& work) {
  if (helpers == 0) {
    work();
    return;
  }
  KeptThreads::Get().Run(helpers, work);
}

}  // namespace vandrel
