#include "model_graphs.h"

#include <algorithm>
#include <numeric>
#include <span>
#include <utility>

#include "loaded_model.h"

namespace kavrel {
namespace {

// The reads of the exactly held reactions alone, for their dependency graph.
std::vector<std::int32_t> HeldIndptr(std::span<const std::int32_t> read_indptr,
                                     const std::vector<std::uint8_t>& monotone) {
  std::vector<std::int32_t> indptr{0};
  for (std::size_t j = 0; j + 1 < read_indptr.size(); ++j) {
    const std::int32_t count = monotone[j] != 0 ? 0 : read_indptr[j + 1] - read_indptr[j];
    indptr.push_back(indptr.back() + count);
  }
  return indptr;
}

std::vector<std::int32_t> HeldIndices(std::span<const std::int32_t> read_indices,
                                      std::span<const std::int32_t> read_indptr,
                                      const std::vector<std::uint8_t>& monotone) {
  std::vector<std::int32_t> indices;
  for (std::size_t j = 0; j + 1 < read_indptr.size(); ++j) {
    if (monotone[j] == 0) {
      indices.insert(indices.end(), read_indices.begin() + read_indptr[j],
                     read_indices.begin() + read_indptr[j + 1]);
    }
  }
  return indices;
}

std::vector<std::uint8_t> MonotoneFlags(const ModelData& data, Eigen::Index n_reactions) {
  auto flags = data.propensity_monotone;
  flags.resize(static_cast<std::size_t>(n_reactions), 0);
  return flags;
}

// Whether every reaction lists each species once.
bool EachSpeciesOnce(const Stoichiometry& stoichiometry) {
  const IndexVector& indices = stoichiometry.Indices();
  const IndexVector& indptr = stoichiometry.Indptr();
  std::vector<Eigen::Index> seen(static_cast<std::size_t>(stoichiometry.SpeciesCount()), -1);
  for (Eigen::Index reaction = 0; reaction + 1 < indptr.size(); ++reaction) {
    for (Eigen::Index entry = indptr[reaction]; entry < indptr[reaction + 1]; ++entry) {
      Eigen::Index& last = seen[static_cast<std::size_t>(indices[entry])];
      if (last == reaction) {
        return false;
      }
      last = reaction;
    }
  }
  return true;
}

BracketedTables BuildBracketed(const ModelData& data, const Stoichiometry& stoichiometry,
                               const RateReads& reads) {
  const std::span<const std::int32_t> read_indices(reads.indices);
  const std::span<const std::int32_t> read_indptr(reads.indptr);
  auto monotone = MonotoneFlags(data, stoichiometry.ReactionCount());
  ReactionDependencies held(stoichiometry.Data(), stoichiometry.Indices(), stoichiometry.Indptr(),
                            HeldIndices(read_indices, read_indptr, monotone),
                            HeldIndptr(read_indptr, monotone), stoichiometry.SpeciesCount());
  const auto n_reactions = static_cast<std::size_t>(stoichiometry.ReactionCount());
  const auto n_species = static_cast<std::size_t>(stoichiometry.SpeciesCount());
  // The monotone readers of each species.
  std::vector<std::int32_t> reader_indptr(n_species + 1, 0);
  for (std::size_t j = 0; j < n_reactions; ++j) {
    if (monotone[j] != 0) {
      for (std::int32_t k = read_indptr[j]; k < read_indptr[j + 1]; ++k) {
        ++reader_indptr[static_cast<std::size_t>(read_indices[static_cast<std::size_t>(k)]) + 1];
      }
    }
  }
  std::partial_sum(reader_indptr.begin(), reader_indptr.end(), reader_indptr.begin());
  std::vector<std::int32_t> readers(static_cast<std::size_t>(reader_indptr.back()));
  std::vector<std::int32_t> next(reader_indptr.begin(), reader_indptr.end() - 1);
  for (std::size_t j = 0; j < n_reactions; ++j) {
    if (monotone[j] != 0) {
      for (std::int32_t k = read_indptr[j]; k < read_indptr[j + 1]; ++k) {
        const auto species = static_cast<std::size_t>(read_indices[static_cast<std::size_t>(k)]);
        readers[static_cast<std::size_t>(next[species]++)] = static_cast<std::int32_t>(j);
      }
    }
  }
  return {
      .monotone = std::move(monotone),
      .held_dependents = std::move(held),
      .reader_indptr = std::move(reader_indptr),
      .readers = std::move(readers),
  };
}

}  // namespace

RateReads RateReadsOf(const ModelData& data) {
  const RealVector& stoich_data = data.stoichiometry->Data();
  const IndexVector& stoich_indices = data.stoichiometry->Indices();
  const IndexVector& stoich_indptr = data.stoichiometry->Indptr();
  const Eigen::Index n_reactions = stoich_indptr.size() - 1;
  const bool reads_known = std::cmp_equal(data.propensity_reads.size(), n_reactions);
  RateReads result;
  std::vector<std::int32_t> reads;
  for (Eigen::Index j = 0; j < n_reactions; ++j) {
    reads.clear();
    if (reads_known) {
      reads = data.propensity_reads[static_cast<std::size_t>(j)];
    }
    for (Eigen::Index entry = stoich_indptr[j]; entry < stoich_indptr[j + 1]; ++entry) {
      if (stoich_data[entry] < 0.0) {
        reads.push_back(stoich_indices[entry]);
      }
    }
    std::ranges::sort(reads);
    const auto unique = std::ranges::unique(reads);
    reads.erase(unique.begin(), unique.end());
    result.indices.insert(result.indices.end(), reads.begin(), reads.end());
    result.indptr.push_back(static_cast<std::int32_t>(result.indices.size()));
  }
  return result;
}

ModelGraphs::ModelGraphs(const ModelData& data)
    : data_(&data),
      stoichiometry_(data.stoichiometry.get()),
      unique_(EachSpeciesOnce(*data.stoichiometry)) {}

const RateReads& ModelGraphs::Reads() const {
  return reads_.Get([this] { return RateReadsOf(*data_); });
}

const ReactionDependencies& ModelGraphs::Dependencies() const {
  return dependencies_.Get([this] {
    const RateReads& reads = Reads();
    return ReactionDependencies(stoichiometry_->Data(), stoichiometry_->Indices(),
                                stoichiometry_->Indptr(), reads.indices, reads.indptr,
                                stoichiometry_->SpeciesCount());
  });
}

const BracketedTables& ModelGraphs::Bracketed() const {
  return bracketed_.Get([this] { return BuildBracketed(*data_, *stoichiometry_, Reads()); });
}

}  // namespace kavrel
