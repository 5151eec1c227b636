#include "alarm.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>

namespace kavrel::runner {
namespace {

// The clock's state. It is never destroyed: its thread sleeps until the
// process ends, and a child after fork, which has no such thread, leaves its
// parent's copy untouched (its mutex may have been held at the fork) and
// makes a new one.
struct Clockwork {
  std::mutex mutex;
  std::condition_variable changed;
  // By deadline; ids break ties and let an alarm be cleared.
  std::map<std::pair<Alarm::Clock::time_point, std::uint64_t>, std::stop_source> deadlines;
  std::uint64_t next_id = 1;

  [[noreturn]] void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (deadlines.empty()) {
        changed.wait(lock);
        continue;
      }
      const auto first = deadlines.begin();
      if (Alarm::Clock::now() < first->first.first) {
        changed.wait_until(lock, first->first.first);
        continue;
      }
      const std::stop_source source = std::move(first->second);
      deadlines.erase(first);
      lock.unlock();
      source.request_stop();  // may run the source's callbacks: not under the lock
      lock.lock();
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
    std::thread([clockwork] { clockwork->Run(); }).detach();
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
  bool earliest = false;
  {
    const std::scoped_lock lock(clockwork.mutex);
    id_ = clockwork.next_id++;
    const auto [at, _] = clockwork.deadlines.emplace(std::pair{deadline, id_}, std::move(source));
    earliest = at == clockwork.deadlines.begin();
  }
  if (earliest) {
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
