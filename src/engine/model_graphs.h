#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "reaction_dependencies.h"
#include "stoichiometry.h"

namespace kavrel {

struct ModelData;

// What the rate of each reaction of an exact step reads: the species its
// propensity reads (when the model says) and the species it consumes (whose
// amounts decide whether it can fire), in compressed sparse rows, sorted.
struct RateReads {
  std::vector<std::int32_t> indices;
  std::vector<std::int32_t> indptr{0};
};

RateReads RateReadsOf(const ModelData& data);

// The tables of the bracketed rejection (BracketedRejection) that depend on
// the network alone.
struct BracketedTables {
  std::vector<std::uint8_t> monotone;  // by reaction: its propensity is monotone
  // Per reaction the exactly held (not monotone) reactions whose rate a
  // firing can change.
  ReactionDependencies held_dependents;
  // Per species the monotone reactions whose rate reads it (compressed rows).
  std::vector<std::int32_t> reader_indptr;
  std::vector<std::int32_t> readers;
};

// A value built once, by the first caller of Get, while other callers on other
// threads wait for it (std::call_once), and read-only after it. A build that
// throws std::invalid_argument or std::length_error (the faults of the data
// it is built from) is not tried again: every call of Get throws the same
// error with the same message. Any other exception (std::bad_alloc) reaches
// the caller that met it, and the next call tries again.
template <typename T>
class BuiltOnce {
 public:
  template <typename Build>
  const T& Get(const Build& build) const {
    std::call_once(once_, [&] {
      try {
        value_ = std::make_unique<const T>(build());
      } catch (const std::length_error& error) {
        failure_.emplace(Failure{.length = true, .message = error.what()});
      } catch (const std::invalid_argument& error) {
        failure_.emplace(Failure{.length = false, .message = error.what()});
      }
    });
    if (failure_) {
      if (failure_->length) {
        throw std::length_error(failure_->message);
      }
      throw std::invalid_argument(failure_->message);
    }
    return *value_;  // set: the build returned
  }

 private:
  struct Failure {
    bool length = false;  // std::length_error, else std::invalid_argument
    std::string message;
  };
  mutable std::once_flag once_;
  mutable std::unique_ptr<const T> value_;
  mutable std::optional<Failure> failure_;
};

// The dependency graphs of a model's exact steps, which depend on its network
// alone: built once per model, each when an engine first needs it (a run that
// takes no exact steps builds none), and shared read-only by every engine on
// every thread. Held by the model's record (LoadedModel).
class ModelGraphs {
 public:
  // `data` (its stoichiometry, reads and monotone flags) must outlive the
  // object; it is read when a graph is built.
  explicit ModelGraphs(const ModelData& data);

  ModelGraphs(const ModelGraphs&) = delete;
  ModelGraphs& operator=(const ModelGraphs&) = delete;
  ModelGraphs(ModelGraphs&&) = delete;
  ModelGraphs& operator=(ModelGraphs&&) = delete;
  ~ModelGraphs() = default;

  [[nodiscard]] const Stoichiometry& Stoich() const { return *stoichiometry_; }
  // Whether no reaction lists a species twice in its stoichiometry.
  [[nodiscard]] bool UniqueEntries() const { return unique_; }

  // What each reaction's rate reads.
  [[nodiscard]] const RateReads& Reads() const;
  // The reaction dependency graph over Reads(); throws std::invalid_argument
  // as ReactionDependencies, every time it is asked.
  [[nodiscard]] const ReactionDependencies& Dependencies() const;
  // The bracketed rejection's tables; as Dependencies for its errors.
  [[nodiscard]] const BracketedTables& Bracketed() const;

 private:
  const ModelData* data_;
  const Stoichiometry* stoichiometry_;
  bool unique_ = true;
  BuiltOnce<RateReads> reads_;
  BuiltOnce<ReactionDependencies> dependencies_;
  BuiltOnce<BracketedTables> bracketed_;
};

}  // namespace kavrel
