#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/mersenne_twister.h"

namespace kavrel::runner {

// A seed of an ensemble: an integer in [0, 2^128) as four 32-bit words, least
// significant first.
using SeedWords = std::array<std::uint32_t, 4>;

// The words numpy's SeedSequence(entropy=seed, spawn_key=(index,)) generates
// (generate_state with dtype uint32), written to `out` (any length). The
// algorithm is numpy's, word for word: the seed's words padded with zeros to
// the pool size of 4, then the index as one word (two when index >= 2^32,
// least significant first), hashed into a pool of 4 words and the pool
// hashed out.
void GenerateState(const SeedWords& seed, std::uint64_t index, std::span<std::uint32_t> out);

// The same for the spawn key `key` of one or two indices (numpy's
// spawn_key=(key[0], key[1])): each index adds one word, or two from 2^32 on.
// A key of one index gives the words of the overload above. Indices past the
// second are not read.
void GenerateState(const SeedWords& seed, std::span<const std::uint64_t> key,
                   std::span<std::uint32_t> out);

// Seeds `engine` for trajectory `index`: the 624 words of
// GenerateState(seed, index), with word 0 replaced by 0x80000000, as the
// state at position 624. numpy's MT19937 builds the same state from the same
// SeedSequence (it too sets word 0 to 0x80000000, the only bit of word 0 that
// the recurrence reads, so the state is never all zero); numpy leaves it at
// position 623, so its first output is one that this engine never draws, and
// this engine's outputs are numpy's from the second on.
void SeedTrajectoryEngine(const SeedWords& seed, std::uint64_t index, Mt19937& engine);
// The same for a spawn key of one or two indices.
void SeedTrajectoryEngine(const SeedWords& seed, std::span<const std::uint64_t> key,
                          Mt19937& engine);

// The bits set in the first index of a trajectory's spawn key for the
// generators of its own that draw apart from its steps, so that drawing from
// them changes none of the steps' draws: the replay that places a first
// passage within a leap, the order of events that execute at one instant, and
// the model's draws.
// No trajectory's own key has them (indices and points stay below 2^58).
inline constexpr std::uint64_t kReplayKeyBit = std::uint64_t{1} << 63U;
inline constexpr std::uint64_t kEventOrderKeyBit = std::uint64_t{1} << 62U;
// ... and the model's own draws (normal(...) in its expressions).
inline constexpr std::uint64_t kDrawKeyBit = std::uint64_t{1} << 61U;

// Seeds `engine` from the spawn key of trajectory `index` (index) or, of a
// scan's `point`, (point, index), with `bit` set in the key's first index.
void SeedTrajectoryStream(const SeedWords& seed, std::uint64_t bit,
                          const std::optional<std::uint64_t>& point, std::uint64_t index,
                          Mt19937& engine);

}  // namespace kavrel::runner
