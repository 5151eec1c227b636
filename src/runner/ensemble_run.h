#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/loaded_model.h"
#include "engine/trajectory_engine.h"
#include "seed_sequence.h"
#include "statistics.h"

namespace kavrel::runner {

// What to run: trajectories [0, trajectories) of an ensemble form blocks of
// kBlockSize; a run simulates the blocks of the aligned range
// [first_block, first_block + block_count) (block_count a power of two,
// first_block a multiple of it) that hold trajectories, and reduces them to
// the node of that range.
struct RunSettings {
  std::vector<double> times;  // sample times: finite, sorted, at least one
  StepRule rule;
  SeedWords seed{};
  std::int64_t trajectories = 1;
  std::int64_t first_block = 0;
  std::int64_t block_count = 1;
  std::int64_t threads = 1;
  bool keep_trajectories = false;
  bool distributions = false;  // keep a histogram per sample time and output
  // A point of a scan: trajectory i then draws from the spawn key (point, i).
  std::optional<std::uint64_t> point;
  // Per first-passage condition of the model, whether a trajectory stops when
  // it holds (empty: none stops).
  std::vector<std::uint8_t> stops;
};

// The smallest power of two that is at least the number of blocks of
// `trajectories`: the block count of the range that covers a whole ensemble.
std::int64_t BlockRangeOf(std::int64_t trajectories);

// Every trajectory (rows in index order from the range's first trajectory),
// each one row of times x outputs values in row-major order.
using TrajectoryArray = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A reversible pair the slow-scale steps may reduce (ReducibleReversiblePairs)
// and the reduced steps it took part in, summed over the trajectories in the
// statistics.
struct ReducedPair {
  std::string forward;  // the reactions' ids ("R<index>" where the model names none)
  std::string reverse;
  std::int64_t steps = 0;
};

struct RunResult {
  StatisticsNode node;
  // With keep_trajectories: the finished trajectories, in index order.
  std::optional<TrajectoryArray> trajectories;
  // With first-passage conditions: per finished trajectory (in index order)
  // the first time each held, +infinity where it did not by the last sample time.
  std::optional<TrajectoryArray> hitting_times;
  std::int64_t finished = 0;  // trajectories that ended and are in the statistics
  bool cancelled = false;
  // When a trajectory failed (see EnsembleRun): what went wrong, naming the
  // trajectory and its amounts; the result then holds the trajectories before
  // it alone.
  std::optional<std::string> failure;
  // Every pair the run's steps may reduce (none unless the kind is Auto).
  std::vector<ReducedPair> reduced = {};  // NOLINT(readability-redundant-member-init)
};

// A run of an ensemble on threads of its own, started by the constructor.
// Blocks are handed out in index order; each thread simulates the trajectories
// of its block in index order, adds them to the block's statistics, and merges
// finished nodes up the fixed binary tree over block indices as soon as both
// children are in, so the statistics do not depend on the number of threads
// or the order in which they finish, and memory stays
// O(threads x log(blocks) x times x outputs) besides the kept trajectories.
//
// A run that one thread serves (one thread asked for, or a single block)
// starts no thread: its first Wait works on the caller's thread, at most
// kCallerSeconds, and hands what is left to a thread of its own if the work
// has not ended by then. A trajectory cut off by that deadline is simulated
// again from its seed on that thread, so the result is the same.
//
// Cancel (or an error outside the trajectories, such as memory running out)
// stops every thread before its next step. A trajectory that fails (the
// engine's std::runtime_error) ends the run with the trajectories before it,
// [range start, failed): those that were being simulated go on (or are
// simulated again from their seeds if the failure stopped them), every later
// one stops and is left out, so the result is that of the ensemble of the
// trajectories before the failure, bit for bit. With several failures the
// first in index order counts.
// The destructor cancels and joins.
class EnsembleRun {
 public:
  // Throws std::invalid_argument for invalid settings, std::bad_alloc (with a
  // message saying how much) when kept trajectories would need more memory than
  // the machine has available; nothing has run then.
  EnsembleRun(std::shared_ptr<const LoadedModel> model, RunSettings settings);

  EnsembleRun(const EnsembleRun&) = delete;
  EnsembleRun& operator=(const EnsembleRun&) = delete;
  EnsembleRun(EnsembleRun&&) = delete;
  EnsembleRun& operator=(EnsembleRun&&) = delete;
  ~EnsembleRun();

  // The longest that Wait works on the caller's thread.
  static constexpr double kCallerSeconds = 0.01;

  // Waits up to `seconds` for the work to end (working on the caller's thread
  // for up to the shorter of `seconds` and kCallerSeconds when no thread has
  // started; a wait of 0 seconds starts the thread instead); true when it has
  // ended.
  bool Wait(double seconds);
  void Cancel();
  // Trajectories finished so far.
  [[nodiscard]] std::int64_t Finished() const { return finished_count_.load(); }
  [[nodiscard]] Eigen::Index TimeCount() const {
    return static_cast<Eigen::Index>(settings_.times.size());
  }
  [[nodiscard]] Eigen::Index OutputCount() const { return outputs_; }

  // After Wait returned true: the result, once; rethrows the first error of
  // any thread instead.
  RunResult TakeResult();

 private:
  struct Worker;

  // A thread's whole work (`worker`: where the caller's thread left off, or
  // none).
  void Serve(std::unique_ptr<Worker> worker, const std::stop_token& stop);
  // Works on the caller's thread until the work ends or `seconds` pass; true
  // when it ended.
  bool WorkHere(double seconds);
  [[nodiscard]] std::unique_ptr<Worker> MakeWorker() const;
  // Simulates blocks until none is left (true) or `stop` is requested (false,
  // with `worker` where it was; a trajectory stopped part way is begun again).
  bool Work(Worker& worker, const std::stop_token& stop);
  // After the run was stopped: what `worker` finished of its block goes into
  // the statistics.
  void Flush(Worker& worker);
  void Failed();
  void Ended();
  // Simulates trajectory `index` into `samples`; false when stopped first.
  bool Simulate(TrajectoryEngine& engine, SampleMatrix& samples, std::int64_t index,
                const std::stop_token& stop) const;
  // As Simulate within Work: a trajectory stopped by the failure of a later
  // one is simulated again; false when `stop` was requested, or when this
  // trajectory comes after one that failed (`halted` set).
  // `halt` is `stop` or the failure of a trajectory.
  bool SimulateBefore(Worker& worker, const std::stop_token& stop, const std::stop_token& halt,
                      bool& halted);
  // Records the failure of the worker's trajectory (from the exception being
  // handled) when it comes before every failure so far.
  void TrajectoryFailed(Worker& worker, const std::exception& error);
  // Whether trajectory `index` comes at or after one that failed.
  [[nodiscard]] bool AfterFailure(std::int64_t index) const { return index >= failed_at_.load(); }
  void Insert(StatisticsNode node);
  // Keeps the reduced steps of the worker's block (with mutex_ held).
  void KeepReducedLocked(const Worker& worker);
  // Insert with `lock` holding mutex_ (released while nodes merge, held on return).
  void InsertLocked(StatisticsNode node, std::unique_lock<std::mutex>& lock);
  [[nodiscard]] StatisticsNode Reduce(std::int64_t first_block, std::int64_t block_count);

  std::shared_ptr<const LoadedModel> model_;
  RunSettings settings_;
  std::int64_t first_trajectory_ = 0;
  std::int64_t end_trajectory_ = 0;  // one past the range's last trajectory in the ensemble
  std::int64_t end_block_ = 0;       // one past the range's last block with trajectories
  Eigen::Index outputs_ = 0;
  std::vector<Histogram> empty_histograms_;  // none without distributions

  std::atomic<std::int64_t> next_block_{0};
  std::atomic<std::int64_t> finished_count_{0};
  // With kept trajectories or first passages: per trajectory of the range, 1
  // once it is in them.
  std::vector<std::uint8_t> finished_;
  std::optional<TrajectoryArray> kept_;
  std::optional<TrajectoryArray> hitting_;

  std::mutex mutex_;
  std::condition_variable ended_;
  std::int64_t running_ = 0;
  std::exception_ptr error_;
  bool cancelled_ = false;
  bool taken_ = false;
  // Nodes waiting for their siblings, by first block (their ranges are disjoint).
  std::map<std::int64_t, StatisticsNode> pending_;
  // Per block in the statistics, per reducible pair, the reduced steps of its trajectories.
  std::map<std::int64_t, std::vector<std::int64_t>> reduced_by_block_;

  // A run that one thread serves, until its work leaves the caller's thread:
  // no thread of its own yet. `here_` while a Wait works on it.
  bool on_caller_ = false;
  bool here_ = false;
  std::unique_ptr<Worker> waiting_worker_;  // where the caller's thread left off

  // The first trajectory (in index order) that failed, the end of the range
  // while none has; its message and the statistics of its block's trajectories
  // before it. failure_stop_ stops the trajectories being simulated when one
  // fails.
  std::atomic<std::int64_t> failed_at_{0};
  std::string failure_;
  std::optional<StatisticsNode> failed_block_;
  std::stop_source failure_stop_;

  std::stop_source stop_source_;
  std::vector<std::jthread> threads_;  // last: joined before the members above go
};

// Bytes of memory available to this process now (Linux: MemAvailable), or
// none when the system does not tell.
std::optional<std::uint64_t> AvailableMemory();

}  // namespace kavrel::runner
