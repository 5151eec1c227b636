/*
 * Works out which propensities can go stale when a reaction fires. The constructor first validates
 * both compressed inputs, because the loops after the checks index with their values directly. It
 * then inverts the reads, from species per reaction to reactions per species, and looks up every
 * species a reaction changes in that table to gather its dependents. The result is built once, in
 * the two arrays that Dependents slices.
 */
#include "reaction_dependencies.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace kavrel {
namespace {

// Checks a compressed pointer array and the species indices it points into;
// `what` names the arrays in the message.
void CheckCompressed(std::span<const std::int32_t> indptr, std::span<const std::int32_t> indices,
                     Eigen::Index n_species, const std::string& what) {
  // Emptiness is tested first because front() and back() need an element. A network without
  // reactions still passes a single 0. A negative last pointer turns into a huge value in the cast
  // and fails the comparison.
  if (indptr.empty() || indptr.front() != 0 ||
      static_cast<std::size_t>(indptr.back()) != indices.size()) {
    throw std::invalid_argument(what + ": the pointers must start at 0 and end at " +
                                std::to_string(indices.size()) + " entries");
  }
  // Together with the fixed ends, this order keeps each pointer within [0, indices.size()].
  for (std::size_t row = 0; row + 1 < indptr.size(); ++row) {
    if (indptr[row + 1] < indptr[row]) {
      throw std::invalid_argument(what + ": the pointers decrease at row " + std::to_string(row));
    }
  }
  for (std::size_t entry = 0; entry < indices.size(); ++entry) {
    if (indices[entry] < 0 || indices[entry] >= n_species) {
      throw std::invalid_argument(what + ": entry " + std::to_string(entry) + " names species " +
                                  std::to_string(indices[entry]) + ", not one of " +
                                  std::to_string(n_species));
    }
  }
}

// The view borrows the vector's storage, so it must not outlive `values`.
std::span<const std::int32_t> AsSpan(const IndexVector& values) {
  return {values.data(), static_cast<std::size_t>(values.size())};
}

}  // namespace

ReactionDependencies::ReactionDependencies(const RealVector& stoich_data,
                                           const IndexVector& stoich_indices,
                                           const IndexVector& stoich_indptr,
                                           std::span<const std::int32_t> read_indices,
                                           std::span<const std::int32_t> read_indptr,
                                           Eigen::Index n_species) {
  if (n_species < 0 || n_species > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("the species count must lie in [0, 2^31)");
  }
  CheckCompressed(AsSpan(stoich_indptr), AsSpan(stoich_indices), n_species, "stoichiometry");
  // The check above compares the pointers with the indices alone, yet the values are read at the
  // same positions.
  if (stoich_data.size() != stoich_indices.size()) {
    throw std::invalid_argument("stoichiometry: " + std::to_string(stoich_data.size()) +
                                " values for " + std::to_string(stoich_indices.size()) +
                                " species indices");
  }
  CheckCompressed(read_indptr, read_indices, n_species, "species read");
  const Eigen::Index n_reactions = stoich_indptr.size() - 1;
  // The check of read_indptr has ruled out an empty array, so the size() - 1 in the message cannot
  // wrap.
  if (static_cast<Eigen::Index>(read_indptr.size()) != n_reactions + 1) {
    throw std::invalid_argument("species read: " + std::to_string(read_indptr.size() - 1) +
                                " reactions, the stoichiometry has " + std::to_string(n_reactions));
  }

  // The readers of each species, in compressed sparse rows by species.
  std::vector<std::int32_t> reader_indptr(static_cast<std::size_t>(n_species) + 1, 0);
  // Counts go one slot late so that the running sum turns them into row starts. With three species
  // and reads 0, 2, 2 the counts are 0, 1, 0, 2 and the starts 0, 1, 1, 3: species 1 has an empty
  // row.
  for (const std::int32_t species : read_indices) {
    ++reader_indptr[static_cast<std::size_t>(species) + 1];
  }
  std::partial_sum(reader_indptr.begin(), reader_indptr.end(), reader_indptr.begin());
  std::vector<std::int32_t> readers(read_indices.size());
  // The write position of each species; a copy, since reader_indptr is needed intact for the
  // lookup below.
  std::vector<std::int32_t> next(reader_indptr.begin(), reader_indptr.end() - 1);
  for (Eigen::Index reaction = 0; reaction < n_reactions; ++reaction) {
    const auto first = static_cast<std::size_t>(read_indptr[static_cast<std::size_t>(reaction)]);
    const auto last = static_cast<std::size_t>(read_indptr[static_cast<std::size_t>(reaction) + 1]);
    for (std::size_t entry = first; entry < last; ++entry) {
      const auto species = static_cast<std::size_t>(read_indices[entry]);
      // A reaction that lists a species twice lands here twice; `seen` drops the repeat later.
      readers[static_cast<std::size_t>(next[species]++)] = static_cast<std::int32_t>(reaction);
    }
  }

  // Each reaction's dependents: the readers of every species it changes, each
  // once (`seen` holds the last reaction that listed a reader).
  std::vector<std::int32_t> seen(static_cast<std::size_t>(n_reactions), -1);
  indptr_.reserve(static_cast<std::size_t>(n_reactions) + 1);
  indptr_.push_back(0);
  for (Eigen::Index reaction = 0; reaction < n_reactions; ++reaction) {
    const auto start = indices_.size();
    for (Eigen::Index entry = stoich_indptr[reaction]; entry < stoich_indptr[reaction + 1];
         ++entry) {
      // Entries are judged singly: +1 and -1 on the same species still count as a change.
      if (stoich_data[entry] == 0.0) {
        continue;  // an entry that changes nothing (a NaN change does count)
      }
      const auto species = static_cast<std::size_t>(stoich_indices[entry]);
      for (std::int32_t k = reader_indptr[species]; k < reader_indptr[species + 1]; ++k) {
        const std::int32_t reader = readers[static_cast<std::size_t>(k)];
        // Marking with the reaction's own index spares clearing `seen` between reactions; the
        // initial -1 matches none.
        if (std::cmp_not_equal(seen[static_cast<std::size_t>(reader)], reaction)) {
          seen[static_cast<std::size_t>(reader)] = static_cast<std::int32_t>(reaction);
          indices_.push_back(reader);
        }
      }
    }
    // Sorts this reaction's tail only. Readers 0, 3 of one species and 1, 3 of another are
    // appended as 0, 3, 1 and become 0, 1, 3.
    std::sort(indices_.begin() + static_cast<std::ptrdiff_t>(start), indices_.end());
    // Must precede the narrowing cast below.
    if (indices_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      throw std::length_error("the reaction dependency graph has more than 2^31 - 1 edges");
    }
    indptr_.push_back(static_cast<std::int32_t>(indices_.size()));
  }
}

}  // namespace kavrel
