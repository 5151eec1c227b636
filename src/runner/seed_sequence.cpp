// numpy's SeedSequence: O'Neill's seed_seq hash (2015), with numpy's pool of
// four words and its rule for spawn keys.

#include "seed_sequence.h"

#include <algorithm>
#include <cstddef>

namespace kavrel::runner {
namespace {

constexpr std::size_t kPoolSize = 4;
constexpr std::uint32_t kInitA = 0x43b0d7e5U;
constexpr std::uint32_t kMultA = 0x931e8875U;
constexpr std::uint32_t kInitB = 0x8b51f9ddU;
constexpr std::uint32_t kMultB = 0x58f38dedU;
constexpr std::uint32_t kMixMultL = 0xca01f9ddU;
constexpr std::uint32_t kMixMultR = 0x4973f715U;
constexpr unsigned kXShift = 16U;

// All arithmetic is modulo 2^32.
class HashMix {
 public:
  std::uint32_t operator()(std::uint32_t value) {
    value ^= multiplier_;
    multiplier_ *= kMultA;
    value *= multiplier_;
    value ^= value >> kXShift;
    return value;
  }

 private:
  std::uint32_t multiplier_ = kInitA;
};

std::uint32_t Mix(std::uint32_t x, std::uint32_t y) {
  std::uint32_t result = kMixMultL * x - kMixMultR * y;
  result ^= result >> kXShift;
  return result;
}

// The most words a spawn key of up to kMaxKey indices adds to the entropy.
constexpr std::size_t kMaxKey = 2;

std::array<std::uint32_t, kPoolSize> Pool(const SeedWords& seed,
                                          std::span<const std::uint64_t> key) {
  // The seed fills the pool's four words (padded with zeros, as numpy pads a
  // run entropy shorter than the pool when a spawn key follows); each index of
  // the key follows as one word, or two from 2^32 on.
  std::array<std::uint32_t, kPoolSize + 2 * kMaxKey> entropy{seed[0], seed[1], seed[2], seed[3]};
  std::size_t length = kPoolSize;
  for (const std::uint64_t index : key.first(std::min(key.size(), kMaxKey))) {
    entropy.at(length++) = static_cast<std::uint32_t>(index);
    if (index >> 32U != 0U) {
      entropy.at(length++) = static_cast<std::uint32_t>(index >> 32U);
    }
  }
  std::array<std::uint32_t, kPoolSize> pool{};
  HashMix hash;
  for (std::size_t i = 0; i < kPoolSize; ++i) {
    pool.at(i) = hash(entropy.at(i));
  }
  for (std::size_t source = 0; source < kPoolSize; ++source) {
    for (std::size_t target = 0; target < kPoolSize; ++target) {
      if (source != target) {
        pool.at(target) = Mix(pool.at(target), hash(pool.at(source)));
      }
    }
  }
  for (std::size_t source = kPoolSize; source < length; ++source) {
    for (std::size_t target = 0; target < kPoolSize; ++target) {
      pool.at(target) = Mix(pool.at(target), hash(entropy.at(source)));
    }
  }
  return pool;
}

// The multipliers of the hash that draws the output words: the k-th is
// kInitB * kMultB^k. They are the same for every seed, so they are tabulated
// once for the words of an engine's state, and the words hash independently.
const std::array<std::uint32_t, Mt19937::kStateSize + 1>& OutputMultipliers() {
  static const auto table = [] {
    std::array<std::uint32_t, Mt19937::kStateSize + 1> multipliers{};
    std::uint32_t multiplier = kInitB;
    for (std::uint32_t& entry : multipliers) {
      entry = multiplier;
      multiplier *= kMultB;
    }
    return multipliers;
  }();
  return table;
}

}  // namespace

void GenerateState(const SeedWords& seed, std::uint64_t index, std::span<std::uint32_t> out) {
  const std::array<std::uint64_t, 1> key{index};
  GenerateState(seed, key, out);
}

void GenerateState(const SeedWords& seed, std::span<const std::uint64_t> key,
                   std::span<std::uint32_t> out) {
  const std::array<std::uint32_t, kPoolSize> pool = Pool(seed, key);
  const std::uint32_t* const words = pool.data();
  std::size_t i = 0;
  if (out.size() <= Mt19937::kStateSize) {
    // Word i: (pool[i mod 4] ^ m_i) * m_(i+1), then folded; no word depends on another,
    // and in groups of four each pool word has a fixed place, so the loop vectorises.
    const std::uint32_t* const multipliers = OutputMultipliers().data();
    std::uint32_t* const target = out.data();
    const auto word = [&](std::size_t at, std::uint32_t pooled) {
      std::uint32_t value = (pooled ^ multipliers[at]) * multipliers[at + 1];
      value ^= value >> kXShift;
      target[at] = value;
    };
    for (; i + kPoolSize <= out.size(); i += kPoolSize) {
      word(i, words[0]);
      word(i + 1, words[1]);
      word(i + 2, words[2]);
      word(i + 3, words[3]);
    }
    for (; i < out.size(); ++i) {
      word(i, words[i % kPoolSize]);
    }
    return;
  }
  std::uint32_t multiplier = kInitB;
  for (; i < out.size(); ++i) {
    std::uint32_t value = words[i % kPoolSize];
    value ^= multiplier;
    multiplier *= kMultB;
    value *= multiplier;
    value ^= value >> kXShift;
    out[i] = value;
  }
}

void SeedTrajectoryEngine(const SeedWords& seed, std::uint64_t index, Mt19937& engine) {
  const std::array<std::uint64_t, 1> key{index};
  SeedTrajectoryEngine(seed, key, engine);
}

void SeedTrajectoryEngine(const SeedWords& seed, std::span<const std::uint64_t> key,
                          Mt19937& engine) {
  Mt19937::Key state{};
  GenerateState(seed, key, state);
  state[0] = 0x80000000U;
  engine.SeedKey(state);
}

void SeedTrajectoryStream(const SeedWords& seed, std::uint64_t bit,
                          const std::optional<std::uint64_t>& point, std::uint64_t index,
                          Mt19937& engine) {
  const std::array<std::uint64_t, 2> key =
      point ? std::array{*point | bit, index} : std::array{index | bit, std::uint64_t{0}};
  SeedTrajectoryEngine(seed, std::span(key.data(), point ? 2 : 1), engine);
}

}  // namespace kavrel::runner
