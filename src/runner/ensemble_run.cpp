#include "ensemble_run.h"

#include "alarm.h"
#include "common/message_text.h"

#include <array>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include <unistd.h>

namespace kavrel::runner {
namespace {

constexpr std::int64_t kMaxTrajectories = 288230376151711744;  // 2^58
// Runs that need at most this much memory are not checked against what is available.
constexpr double kUncheckedBytes = 64.0 * 1024.0 * 1024.0;

// The amounts that the message of a failed trajectory names.
constexpr Eigen::Index kNamedAmounts = 10;

void Require(bool holds, const char* message) {
  if (!holds) {
    throw std::invalid_argument(message);
  }
}

bool PowerOfTwo(std::int64_t value) {
  // The sign test is needed because the most negative value, converted to unsigned, is 2^63 and
  // has a single bit.
  return value >= 1 && std::has_single_bit(static_cast<std::uint64_t>(value));
}

// std::bad_alloc with a message that says how much was asked for.
class MemoryRequestError : public std::bad_alloc {
 public:
  explicit MemoryRequestError(std::string message) : message_(std::move(message)) {}
  // The pointer is valid only as long as this exception object lives.
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

std::string Megabytes(double bytes) {
  // Rounds up in units of a million bytes: 1 byte reads as 1 MB and 2500000 bytes as 3 MB.
  return std::to_string(static_cast<std::int64_t>(std::ceil(bytes / 1e6))) + " MB";
}

RunSettings Checked(RunSettings settings) {
  const std::vector<double>& times = settings.times;
  Require(!times.empty(), "times must hold at least one sample time");
  // Finiteness is tested before the order, since a NaN compares false with everything and makes a
  // sort test meaningless. Equal neighbouring times pass both.
  Require(std::ranges::all_of(times, [](double t) { return std::isfinite(t); }),
          "times must be finite");
  Require(std::ranges::is_sorted(times), "times must be sorted in increasing order");
  if (settings.rule.kind == StepKind::Fixed) {
    Require(std::isfinite(settings.rule.step) && settings.rule.step > 0.0,
            "step must be a positive finite number");
  } else if (settings.rule.kind != StepKind::Exact) {
    Require(std::isfinite(settings.rule.tolerance) && settings.rule.tolerance > 0.0,
            "tolerance must be a positive finite number");
  }
  Require(settings.trajectories >= 1 && settings.trajectories <= kMaxTrajectories,
          "trajectories must be at least 1 and at most 2^58");
  Require(settings.threads >= 1, "threads must be at least 1");
  // Alignment makes the range a whole subtree, so Insert finds siblings without leaving it: first
  // block 8 with count 4 passes, 6 with count 4 fails because 6 % 4 is 2. PowerOfTwo comes first
  // and keeps a zero count away from the remainder.
  Require(PowerOfTwo(settings.block_count) && settings.block_count <= kMaxTrajectories &&
              settings.first_block >= 0 && settings.first_block <= kMaxTrajectories &&
              settings.first_block % settings.block_count == 0,
          "the block range must be aligned: block_count a power of two, first_block a multiple "
          "of it");
  return settings;
}

}  // namespace

std::int64_t BlockRangeOf(std::int64_t trajectories) {
  // Zero or fewer trajectories count as one, so the result is at least 1. Trajectories that fill 5
  // blocks give 8, the next power of two.
  const std::int64_t blocks =
      (std::max<std::int64_t>(trajectories, 1) + kBlockSize - 1) / kBlockSize;
  std::int64_t power = 1;
  while (power < blocks) {
    power *= 2;
  }
  return power;
}

std::optional<std::uint64_t> AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kilobytes = 0;
  std::string unit;
  // Reads name, number and unit together and ends at the first group that does not parse; without
  // a MemAvailable entry before that, sysconf is asked instead.
  while (meminfo >> key >> kilobytes >> unit) {
    if (key == "MemAvailable:") {
      return kilobytes * 1024U;
    }
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 for a value it cannot give, which would become a huge number once unsigned.
  if (pages > 0 && page_size > 0) {
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }
  return std::nullopt;
}

EnsembleRun::EnsembleRun(std::shared_ptr<const LoadedModel> model, RunSettings settings)
    : model_(std::move(model)),
      settings_(Checked(std::move(settings))),
      first_trajectory_(std::min(settings_.first_block * kBlockSize, settings_.trajectories)),
      end_trajectory_(std::min((settings_.first_block + settings_.block_count) * kBlockSize,
                               settings_.trajectories)),
      end_block_((end_trajectory_ + kBlockSize - 1) / kBlockSize),
      outputs_(model_->OutputCount()) {
  const auto times = static_cast<Eigen::Index>(settings_.times.size());
  const std::int64_t rows = end_trajectory_ - first_trajectory_;
  const Eigen::Index values = times * outputs_;  // per trajectory
  const std::int64_t workers =
      std::min(settings_.threads, std::max<std::int64_t>(end_block_ - settings_.first_block, 0));
  // What the run holds whatever its size: per thread the samples of one
  // trajectory and a block's five arrays, and the statistics nodes waiting for
  // their siblings, at most one per level of the tree per thread.
  const double levels = std::log2(static_cast<double>(settings_.block_count)) + 2.0;
  double bytes = static_cast<double>(values) * 8.0 *
                 (static_cast<double>(workers) * (6.0 + 5.0 * levels) + 10.0);
  const Eigen::Index conditions = model_->ConditionCount();
  Require(settings_.stops.empty() || std::cmp_equal(settings_.stops.size(), conditions),
          "stops must hold one flag per first-passage condition of the model");
  if (settings_.keep_trajectories) {
    bytes += static_cast<double>(rows) * (static_cast<double>(values) * 8.0 + 1.0);
  }
  if (conditions > 0) {
    // The first passages, and the finished flags when no kept trajectory has counted them.
    bytes += static_cast<double>(rows) *
             (static_cast<double>(conditions) * 8.0 + (settings_.keep_trajectories ? 0.0 : 1.0));
  }
  if (settings_.distributions) {
    // At most kMaxBins counts per histogram, one histogram per value of a node.
    bytes += static_cast<double>(values) * static_cast<double>(Histogram::kMaxBins) * 8.0 *
             (static_cast<double>(workers) * (2.0 + levels) + 2.0);
    empty_histograms_ = EmptyHistograms(times, outputs_, model_->Data().n_species);
  }
  // Asking the system costs more than a short run: a need this small is not checked.
  const std::optional<std::uint64_t> available =
      bytes > kUncheckedBytes ? AvailableMemory() : std::nullopt;
  if (available && bytes > static_cast<double>(*available)) {
    throw MemoryRequestError(
        (settings_.keep_trajectories ? "keeping " + std::to_string(rows) + " trajectories of "
                                     : "the statistics of ") +
        std::to_string(times) + " sample times x " + std::to_string(outputs_) + " outputs " +
        (conditions > 0 ? "with the first passages of " + std::to_string(rows) +
                              " trajectories x " + std::to_string(conditions) + " conditions "
                        : std::string()) +
        (settings_.keep_trajectories ? "needs " : "need ") + Megabytes(bytes) +
        " of memory, but only " + Megabytes(static_cast<double>(*available)) + " are available: " +
        (settings_.keep_trajectories ? "run fewer trajectories or keep none"
                                     : "ask for fewer sample times") +
        (settings_.distributions ? " (or keep no distributions)" : ""));
  }
  if (settings_.keep_trajectories) {
    kept_.emplace(rows, values);
    kept_->setConstant(std::numeric_limits<double>::quiet_NaN());
  }
  if (conditions > 0) {
    hitting_.emplace(rows, conditions);
    hitting_->setConstant(std::numeric_limits<double>::infinity());
  }
  if (kept_ || hitting_) {
    finished_.assign(static_cast<std::size_t>(rows), 0);
  }
  next_block_ = settings_.first_block;
  failed_at_ = end_trajectory_;
  running_ = workers;
  if (workers == 1) {
    on_caller_ = true;  // the first Wait works on the caller's thread
    return;
  }
  try {
    for (std::int64_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this, stop = stop_source_.get_token()] { Serve(nullptr, stop); });
    }
  } catch (...) {
    // The threads started so far count themselves out as they end; none may outlive this.
    stop_source_.request_stop();
    threads_.clear();
    throw;
  }
}

EnsembleRun::~EnsembleRun() {
  // The request must precede the joins: destroying a jthread signals only its own stop source, and
  // Work would otherwise run through the remaining blocks.
  stop_source_.request_stop();
  threads_.clear();  // joins
}

// One worker's engine and buffers, and where it is: the block it works on
// (none: -1) and the block's next trajectory.
struct EnsembleRun::Worker {
  Worker(const LoadedModel& model, const StepRule& rule, Eigen::Index times, Eigen::Index outputs,
         const std::vector<Histogram>& empty_histograms)
      : engine(model, rule),
        samples(times, outputs),
        accumulator(times, outputs, empty_histograms) {}

  TrajectoryEngine engine;
  SampleMatrix samples;
  BlockAccumulator accumulator;
  // Per reducible pair, the reduced steps of the block's finished trajectories.
  std::vector<std::int64_t> reduced = std::vector<std::int64_t>(engine.SlowSteps().Pairs().size());
  std::int64_t block = -1;
  std::int64_t next = 0;
};

std::unique_ptr<EnsembleRun::Worker> EnsembleRun::MakeWorker() const {
  auto worker = std::make_unique<Worker>(*model_, settings_.rule,
                                         static_cast<Eigen::Index>(settings_.times.size()),
                                         outputs_, empty_histograms_);
  if (hitting_) {
    worker->engine.Watch(settings_.stops);
  }
  return worker;
}

bool EnsembleRun::Wait(double seconds) {
  const double bounded = std::clamp(std::isnan(seconds) ? 0.0 : seconds, 0.0, 86400.0);
  std::unique_lock lock(mutex_);
  if (on_caller_ && !here_ && running_ > 0) {
    if (bounded > 0.0) {
      here_ = true;
      lock.unlock();
      const bool ended = WorkHere(std::min(bounded, kCallerSeconds));
      lock.lock();
      here_ = false;
      if (ended) {
        lock.unlock();
        Ended();
        return true;
      }
    }
    // What is left (all of it after a wait that may not block) goes to a thread of the
    // run's own, which begins where the caller's thread left off.
    on_caller_ = false;
    try {
      threads_.emplace_back(
          [this, worker = std::move(waiting_worker_), stop = stop_source_.get_token()]() mutable {
            Serve(std::move(worker), stop);
          });
    } catch (...) {
      lock.unlock();
      Failed();
      Ended();
      return true;
    }
    return false;
  }
  return ended_.wait_for(lock, std::chrono::duration<double>(bounded),
                         [this] { return running_ == 0 && !here_; });
}

void EnsembleRun::Cancel() {
  const std::scoped_lock lock(mutex_);
  // A cancel after the last thread has ended leaves the result unmarked; one that arrives earlier
  // marks it even if all trajectories still finish.
  if (running_ > 0) {
    cancelled_ = true;
  }
  stop_source_.request_stop();
}

// Keeps the exception being handled as the run's error (the first one) and stops the rest.
void EnsembleRun::Failed() {
  const std::scoped_lock lock(mutex_);
  if (!error_) {
    error_ = std::current_exception();
  }
  stop_source_.request_stop();
}

// One worker has ended.
void EnsembleRun::Ended() {
  {
    const std::scoped_lock lock(mutex_);
    --running_;
  }
  ended_.notify_all();
}

void EnsembleRun::Serve(std::unique_ptr<Worker> worker, const std::stop_token& stop) {
  try {
    if (!worker) {
      worker = MakeWorker();
    }
    if (!Work(*worker, stop)) {
      Flush(*worker);
    }
  } catch (...) {
    Failed();
  }
  Ended();
}

bool EnsembleRun::WorkHere(double seconds) {
  try {
    if (!waiting_worker_) {
      waiting_worker_ = MakeWorker();
    }
    // The slice stops at its deadline, or when the run is cancelled.
    std::stop_source slice;
    const std::stop_callback cancel(stop_source_.get_token(), [&slice] { slice.request_stop(); });
    const Alarm alarm(slice,
                      Alarm::Clock::now() + std::chrono::duration_cast<Alarm::Clock::duration>(
                                                std::chrono::duration<double>(seconds)));
    if (Work(*waiting_worker_, slice.get_token())) {
      return true;
    }
    if (stop_source_.stop_requested()) {
      Flush(*waiting_worker_);
      return true;
    }
    return false;  // the deadline came first
  } catch (...) {
    Failed();
    return true;
  }
}

bool EnsembleRun::Simulate(TrajectoryEngine& engine, SampleMatrix& samples, std::int64_t index,
                           const std::stop_token& stop) const {
  if (settings_.point) {
    const std::array<std::uint64_t, 2> key{*settings_.point, static_cast<std::uint64_t>(index)};
    SeedTrajectoryEngine(settings_.seed, key, engine.Rng());
  } else {
    SeedTrajectoryEngine(settings_.seed, static_cast<std::uint64_t>(index), engine.Rng());
  }
  const auto trajectory = static_cast<std::uint64_t>(index);
  if (hitting_) {
    engine.SetReplaySeeder([this, trajectory](Mt19937& rng) {
      SeedTrajectoryStream(settings_.seed, kReplayKeyBit, settings_.point, trajectory, rng);
    });
  }
  if (engine.Draws()) {
    SeedTrajectoryStream(settings_.seed, kDrawKeyBit, settings_.point, trajectory,
                         engine.DrawRng());
  }
  if (model_->EventCount() > 0) {
    engine.SetEventOrderSeeder([this, trajectory](Mt19937& rng) {
      SeedTrajectoryStream(settings_.seed, kEventOrderKeyBit, settings_.point, trajectory, rng);
    });
  }
  const std::vector<double>& times = settings_.times;
  engine.Start(times[0]);
  engine.WriteOutputs(samples.row(0).data());
  for (std::size_t sample = 1; sample < times.size(); ++sample) {
    if (!engine.AdvanceTo(times[sample], stop)) {
      return false;
    }
    engine.WriteOutputs(samples.row(static_cast<Eigen::Index>(sample)).data());
  }
  return true;
}

bool EnsembleRun::Work(Worker& worker, const std::stop_token& stop) {
  // What stops a trajectory: `stop`, or the failure of another trajectory.
  std::stop_source halt;
  const std::stop_callback on_stop(stop, [&halt] { halt.request_stop(); });
  const std::stop_callback on_failure(failure_stop_.get_token(), [&halt] { halt.request_stop(); });
  for (;;) {
    if (worker.block < 0) {
      if (stop.stop_requested()) {
        return false;
      }
      const std::int64_t block = next_block_.fetch_add(1);
      if (block >= end_block_ || AfterFailure(block * kBlockSize)) {
        return true;
      }
      worker.accumulator.Reset();
      std::ranges::fill(worker.reduced, 0);
      worker.block = block;
      worker.next = block * kBlockSize;
    }
    const std::int64_t last = std::min((worker.block + 1) * kBlockSize, end_trajectory_);
    for (; worker.next < last; ++worker.next) {
      bool halted = false;
      if (!SimulateBefore(worker, stop, halt.get_token(), halted)) {
        if (halted) {
          worker.block = -1;  // this block's trajectories from here on are left out
          return true;
        }
        return false;
      }
      worker.accumulator.Add(worker.samples);
      const std::vector<std::int64_t>& reduced = worker.engine.SlowSteps().ReducedSteps();
      for (std::size_t p = 0; p < reduced.size(); ++p) {
        worker.reduced[p] += reduced[p];
      }
      const std::int64_t row = worker.next - first_trajectory_;
      if (kept_) {
        kept_->row(row) =
            Eigen::Map<const Eigen::RowVectorXd>(worker.samples.data(), worker.samples.size());
      }
      if (hitting_) {
        hitting_->row(row) = worker.engine.HittingTimes().transpose();
      }
      if (kept_ || hitting_) {
        finished_[static_cast<std::size_t>(row)] = 1;
      }
      ++finished_count_;
    }
    Flush(worker);
  }
}

bool EnsembleRun::SimulateBefore(Worker& worker, const std::stop_token& stop,
                                 const std::stop_token& halt, bool& halted) {
  const std::int64_t index = worker.next;
  for (;;) {
    if (AfterFailure(index)) {
      halted = true;
      return false;
    }
    // Once a trajectory has failed, only `stop` stops those before it.
    const bool failed_before = failure_stop_.stop_requested();
    try {
      if (Simulate(worker.engine, worker.samples, index, failed_before ? stop : halt)) {
        return true;
      }
    } catch (const std::runtime_error& error) {
      TrajectoryFailed(worker, error);
      halted = true;
      return false;
    }
    if (failed_before || stop.stop_requested()) {
      return false;
    }
  }
}

void EnsembleRun::TrajectoryFailed(Worker& worker, const std::exception& error) {
  const std::int64_t index = worker.next;
  std::string message = "trajectory " + std::to_string(index) + ": " + error.what();
  const RealVector& state = worker.engine.State();
  const std::vector<std::string>& ids = model_->Data().species_ids;
  const Eigen::Index named = std::min<Eigen::Index>(state.size(), kNamedAmounts);
  for (Eigen::Index species = 0; species < named; ++species) {
    const auto at = static_cast<std::size_t>(species);
    message += species == 0 ? "; its amounts then: " : ", ";
    message += at < ids.size() ? PrintableBytes(ids[at]) : "species " + std::to_string(species);
    message += " = " + NumberText(state[species]);
  }
  if (state.size() > named) {
    message += " and " + std::to_string(state.size() - named) + " more";
  }
  {
    const std::scoped_lock lock(mutex_);
    if (index >= failed_at_.load()) {
      return;  // one before it failed first
    }
    failed_at_ = index;
    failure_ = std::move(message);
    failed_block_ = worker.accumulator.Node(worker.block);  // its trajectories before `index`
    KeepReducedLocked(worker);
  }
  failure_stop_.request_stop();  // runs the callbacks: not under the lock
}

void EnsembleRun::Flush(Worker& worker) {
  if (worker.block >= 0) {
    {
      const std::scoped_lock lock(mutex_);
      KeepReducedLocked(worker);
    }
    Insert(worker.accumulator.Node(worker.block));
    worker.block = -1;
  }
}

void EnsembleRun::KeepReducedLocked(const Worker& worker) {
  if (!worker.reduced.empty()) {
    reduced_by_block_[worker.block] = worker.reduced;
  }
}

void EnsembleRun::Insert(StatisticsNode node) {
  std::unique_lock lock(mutex_);
  InsertLocked(std::move(node), lock);
}

// Merges `node` up the tree while its sibling is in; a right sibling past the
// last block with trajectories is empty, and merging with an empty node
// changes no value, so the node just covers both.
void EnsembleRun::InsertLocked(StatisticsNode node, std::unique_lock<std::mutex>& lock) {
  while (node.block_count < settings_.block_count) {
    const std::int64_t size = node.block_count;
    const bool left = node.first_block % (2 * size) == 0;
    const std::int64_t sibling_first = left ? node.first_block + size : node.first_block - size;
    if (left && sibling_first >= end_block_) {
      node.block_count = 2 * size;
      continue;
    }
    const auto found = pending_.find(sibling_first);
    if (found == pending_.end() || found->second.block_count != size) {
      break;
    }
    const StatisticsNode sibling = std::move(found->second);
    pending_.erase(found);
    lock.unlock();  // merging takes long: the other threads insert meanwhile
    node = left ? Merge(node, sibling) : Merge(sibling, node);
    lock.lock();
  }
  pending_.emplace(node.first_block, std::move(node));
}

// The node of an aligned range from the pending nodes, which after the threads
// ended are disjoint subtrees; ranges without any are empty. The recursion is
// as deep as the tree, at most 59 levels. Each pending node is taken (moved
// out) once: the result is taken once.
// NOLINTNEXTLINE(misc-no-recursion)
StatisticsNode EnsembleRun::Reduce(std::int64_t first_block, std::int64_t block_count) {
  const auto found = pending_.find(first_block);
  if (found != pending_.end() && found->second.block_count == block_count) {
    return std::move(found->second);
  }
  const auto inside = pending_.lower_bound(first_block);
  if (block_count == 1 || inside == pending_.end() || inside->first >= first_block + block_count) {
    return StatisticsNode::Empty(first_block, block_count,
                                 static_cast<Eigen::Index>(settings_.times.size()), outputs_,
                                 empty_histograms_);
  }
  const std::int64_t half = block_count / 2;
  return Merge(Reduce(first_block, half), Reduce(first_block + half, half));
}

RunResult EnsembleRun::TakeResult() {
  std::unique_lock lock(mutex_);
  if (running_ != 0) {
    throw std::logic_error("the ensemble's result was asked for before its run ended");
  }
  if (taken_) {
    throw std::logic_error("the ensemble's result was already taken");
  }
  taken_ = true;
  // Every thread has counted itself out under the lock and only returns after that, so the
  // joins are short and cannot wait on this lock; no thread of the run outlives its result.
  for (std::jthread& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  if (error_) {
    std::rethrow_exception(error_);
  }
  std::optional<std::string> failure;
  const std::int64_t failed = failed_at_.load();
  if (failed_block_) {
    // Every node in is whole blocks before the failed one or after it (none
    // holding the failed block could be whole): those after it go, and the
    // failed block's trajectories before the failure take its place.
    std::erase_if(pending_,
                  [failed](const auto& entry) { return entry.first * kBlockSize >= failed; });
    InsertLocked(std::move(*failed_block_), lock);
    failed_block_.reset();
    for (std::size_t row = 0; row < finished_.size(); ++row) {
      if (first_trajectory_ + static_cast<std::int64_t>(row) >= failed) {
        finished_[row] = 0;
      }
    }
    failure = std::move(failure_);
  }
  RunResult result{
      .node = Reduce(settings_.first_block, settings_.block_count),
      .trajectories = std::move(kept_),
      .hitting_times = std::move(hitting_),
      .finished = finished_count_.load(),
      .cancelled = cancelled_,
      .failure = std::move(failure),
  };
  // The blocks of a failure's statistics: those before it, and its own up to it.
  for (const ReversiblePair& pair : ReducibleReversiblePairs(model_->Data(), model_->Functions())) {
    if (settings_.rule.kind != StepKind::Auto || settings_.rule.slow_scale == SlowScaleUse::Off) {
      break;
    }
    const auto id = [this](std::int32_t reaction) {
      const std::vector<std::string>& ids = model_->Data().reaction_ids;
      const auto at = static_cast<std::size_t>(reaction);
      return at < ids.size() ? ids[at] : "R" + std::to_string(reaction);
    };
    result.reduced.push_back(
        {.forward = id(pair.forward), .reverse = id(pair.reverse), .steps = 0});
  }
  for (const auto& [block, steps] : reduced_by_block_) {
    if (block * kBlockSize > failed || steps.size() != result.reduced.size()) {
      continue;
    }
    for (std::size_t p = 0; p < steps.size(); ++p) {
      result.reduced[p].steps += steps[p];
    }
  }
  if (result.failure) {
    // Every trajectory adds to every element of the statistics.
    result.finished = result.node.count.size() > 0
                          ? result.node.count(0, 0)
                          : std::max<std::int64_t>(failed - first_trajectory_, 0);
  }
  // Only the finished trajectories, in index order.
  const auto keep_finished = [this, &result](std::optional<TrajectoryArray>& rows) {
    if (!rows || result.finished == rows->rows()) {
      return;
    }
    TrajectoryArray finished(result.finished, rows->cols());
    Eigen::Index next = 0;
    for (std::size_t row = 0; row < finished_.size(); ++row) {
      if (finished_[row] != 0) {
        finished.row(next++) = rows->row(static_cast<Eigen::Index>(row));
      }
    }
    rows = std::move(finished);
  };
  keep_finished(result.trajectories);
  keep_finished(result.hitting_times);
  return result;
}

}  // namespace kavrel::runner
