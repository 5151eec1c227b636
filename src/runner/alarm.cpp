#include "alarm.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sched.h>

namespace kavrel::runner {
namespace {

// How often the clock's thread looks at its deadlines while alarms are being
// set, and for how long after the last one: an alarm set then, due later than
// the thread's next look, need not wake it (a wake costs the caller more than
// the alarm itself).
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr auto kLinger = std::chrono::seconds(1);

// The clock's state. It is never destroyed: its thread sleeps until the
// process ends, and a child after fork, which has no such thread, leaves its
// parent's copy untouched (its mutex may have been held at the fork) and
// makes a new one.
struct Clockwork {
  using TimePoint = Alarm::Clock::time_point;

  std::mutex mutex;
  std::condition_variable changed;
  // By deadline; ids break ties and let an alarm be cleared.
  std::map<std::pair<TimePoint, std::uint64_t>, std::stop_source> deadlines;
  std::uint64_t next_id = 1;
  TimePoint last_set;                           // when the last alarm was set
  TimePoint sleeping_until = TimePoint::max();  // when the thread looks next

  [[noreturn]] void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      const TimePoint now = Alarm::Clock::now();
      if (!deadlines.empty() && deadlines.begin()->first.first <= now) {
        const auto first = deadlines.begin();
        const std::stop_source source = std::move(first->second);
        deadlines.erase(first);
        lock.unlock();
        source.request_stop();  // may run the source's callbacks: not under the lock
        lock.lock();
        continue;
      }
      TimePoint until = deadlines.empty() ? TimePoint::max() : deadlines.begin()->first.first;
      if (now < last_set + kLinger) {
        until = std::min(until, now + kPoll);
      }
      sleeping_until = until;
      if (until == TimePoint::max()) {
        changed.wait(lock);
      } else {
        changed.wait_until(lock, until);
      }
    }
  }
};

// The clock of this process (none until the first alarm).
std::atomic<Clockwork*>& Current() {
  static std::atomic<Clockwork*> current{nullptr};
  return current;
}

void ForgetAfterFork() { Current().store(nullptr); }

Clockwork& Here() {
  std::atomic<Clockwork*>& current = Current();
  Clockwork* found = current.load(std::memory_order_acquire);
  if (found != nullptr) {
    return *found;
  }
  static std::atomic<bool> forgets_after_fork{false};
  if (!forgets_after_fork.exchange(true)) {
    pthread_atfork(nullptr, nullptr, &ForgetAfterFork);
  }
  auto made = std::make_unique<Clockwork>();
  if (!current.compare_exchange_strong(found, made.get(), std::memory_order_acq_rel)) {
    return *found;  // another thread made it first
  }
  Clockwork* const clockwork = made.release();  // kept for the life of the process
  try {
    std::thread([clockwork] {
      // A batch thread does not preempt the one it wakes beside: on a busy machine the
      // caller's work would otherwise lose its processor at every look.
      const sched_param parameters{};
      pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
      clockwork->Run();
    }).detach();
  } catch (...) {
    current.store(nullptr);  // the next alarm tries again
    throw;
  }
  return *clockwork;
}

}  // namespace

Alarm::Alarm(std::stop_source source, Clock::time_point deadline) : deadline_(deadline) {
  Clockwork& clockwork = Here();
  clockwork_ = &clockwork;
  bool wake = false;
  {
    const std::scoped_lock lock(clockwork.mutex);
    id_ = clockwork.next_id++;
    clockwork.deadlines.emplace(std::pair{deadline, id_}, std::move(source));
    clockwork.last_set = Clock::now();
    wake = deadline < clockwork.sleeping_until;
    if (wake) {
      clockwork.sleeping_until = deadline;  // no second wake for a later alarm meanwhile
    }
  }
  if (wake) {
    clockwork.changed.notify_one();
  }
}

Alarm::~Alarm() {
  Clockwork* const clockwork = Current().load(std::memory_order_acquire);
  if (clockwork != clockwork_) {
    return;  // set before a fork, in the parent: nothing of it is here
  }
  const std::scoped_lock lock(clockwork->mutex);
  clockwork->deadlines.erase(std::pair{deadline_, id_});  // gone already once it went off
}

}  // namespace kavrel::runner
