#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kavrel {

// The 32-bit Mersenne Twister MT19937 with its standard parameters and its
// standard single-value seeding: the same output stream as std::mt19937.
//
// It exists because the sampler draws several outputs per Poisson count and
// the standard library's engine is called out of line with a 64-bit result;
// here a draw is an inlined load, and the state is regenerated and tempered
// 624 words at a time in straight loops that the compiler vectorises.
class Mt19937 {
 public:
  static constexpr std::uint32_t kDefaultSeed = 5489U;
  static constexpr std::size_t kStateSize = 624;
  using Key = std::array<std::uint32_t, kStateSize>;

  // Seeded with kDefaultSeed when its first draw needs the state: an engine
  // that its owner seeds before every use (one per trajectory) does not pay
  // for a seeding it never draws from. The draws are the same either way.
  Mt19937() = default;
  explicit Mt19937(std::uint32_t value) { Seed(value); }

  void Seed(std::uint32_t value) {
    std::uint32_t* const state = words_.data();
    state[0] = value;
    for (std::size_t i = 1; i < kStateSize; ++i) {
      const std::uint32_t previous = state[i - 1];
      state[i] = kInitMultiplier * (previous ^ (previous >> 30U)) + static_cast<std::uint32_t>(i);
    }
    next_ = kStateSize;
    seeded_ = true;
  }

  // Takes `key` as the whole state, at position 624: the first draw
  // regenerates it.
  void SeedKey(const Key& key) {
    words_ = key;
    next_ = kStateSize;
    seeded_ = true;
  }

  std::uint32_t operator()() {
    if (next_ >= kStateSize) {
      Regenerate();
    }
    const std::uint32_t* const tempered = outputs_.data();
    return tempered[next_++];  // next_ < 624 here
  }

  // Draws the engine's outputs with the output position held in the cursor, a
  // local object the compiler keeps in a register, instead of in the engine,
  // where every output would store and reload it. The position goes back to
  // the engine when the cursor ends; meanwhile only the cursor draws.
  class Cursor {
   public:
    explicit Cursor(Mt19937& engine) : engine_(engine), next_(engine.next_) {}
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    Cursor(Cursor&&) = delete;
    Cursor& operator=(Cursor&&) = delete;
    ~Cursor() { engine_.next_ = next_; }

    std::uint32_t operator()() {
      if (next_ >= kStateSize) {
        engine_.Regenerate();
        next_ = 0;
      }
      const std::uint32_t* const tempered = engine_.outputs_.data();
      return tempered[next_++];  // next_ < 624 here
    }

   private:
    Mt19937& engine_;
    std::size_t next_;
  };

 private:
  static constexpr std::size_t kShift = 397;
  static constexpr std::uint32_t kInitMultiplier = 1812433253U;

  static std::uint32_t Twist(std::uint32_t current, std::uint32_t following,
                             std::uint32_t shifted) {
    const std::uint32_t mixed = (current & 0x80000000U) | (following & 0x7fffffffU);
    // The matrix A multiplies by 0x9908b0df when the low bit is set.
    const std::uint32_t odd = 0U - (mixed & 1U);
    return shifted ^ (mixed >> 1U) ^ (odd & 0x9908b0dfU);
  }

  // Word i takes words i and i + 1 and word i + 397 (mod 624). The first 227
  // read only words not yet regenerated, the rest read words regenerated 227
  // places before: neither loop carries a dependency shorter than that. Kept
  // out of line (it runs once per 624 outputs) so that drawing stays small
  // enough to inline.
#ifdef __GNUC__
  [[gnu::noinline]]
#endif
  void Regenerate() {
    if (!seeded_) {
      Seed(kDefaultSeed);  // the first draw of a default-constructed engine
    }
    // The loop bounds keep every index inside the 624 words.
    std::uint32_t* const state = words_.data();
    std::size_t i = 0;
    for (; i < kStateSize - kShift; ++i) {
      state[i] = Twist(state[i], state[i + 1], state[i + kShift]);
    }
    for (; i < kStateSize - 1; ++i) {
      state[i] = Twist(state[i], state[i + 1], state[i + kShift - kStateSize]);
    }
    state[kStateSize - 1] = Twist(state[kStateSize - 1], state[0], state[kShift - 1]);
    std::uint32_t* const tempered = outputs_.data();
    for (std::size_t j = 0; j < kStateSize; ++j) {
      tempered[j] = Temper(state[j]);
    }
    next_ = 0;
  }

  static std::uint32_t Temper(std::uint32_t y) {
    y ^= y >> 11U;
    y ^= (y << 7U) & 0x9d2c5680U;
    y ^= (y << 15U) & 0xefc60000U;
    y ^= y >> 18U;
    return y;
  }

  Key words_{};
  std::array<std::uint32_t, kStateSize> outputs_{};  // words_[j] tempered, handed out in order
  std::size_t next_ = kStateSize;
  // Every draw starts at position 624 until seeded, so Regenerate sees this first.
  bool seeded_ = false;
};

}  // namespace kavrel
