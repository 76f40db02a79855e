#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace qb::core::ts {

// A time stamp of whole seconds since the Unix epoch (UTC) in 32 bits, as samples and task
// states carry it. Arithmetic wraps modulo 2^32, which first matters in 2106. A plain value,
// usable from any thread.
//
// Window sizes (n) are seconds and must not be 0: a zero window is a programming error and
// raises Panic instead of dividing by zero.
class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t seconds) : seconds_(seconds) {}

  static Ts Now();
  // Seconds are taken by flooring, then cut to the low 32 bits.
  static Ts FromTime(std::chrono::system_clock::time_point t);

  constexpr uint32_t Seconds() const { return seconds_; }
  // The UTC instant at this second, nanoseconds 0.
  std::chrono::system_clock::time_point Time() const;

  constexpr Ts Add(int64_t n) const {
    return Ts(static_cast<uint32_t>(static_cast<uint64_t>(seconds_) + static_cast<uint64_t>(n)));
  }
  // The start of the n-second window that holds this stamp.
  Ts Floor(uint32_t n) const;
  // This stamp when it starts a window, else the start of the next window.
  Ts Ceil(uint32_t n) const;
  // A point in [stamp, stamp + n) that depends only on the stamp and the salt, so that hosts
  // with different salts spread over the window while each keeps its own place. A salt of 0 is
  // the same as none.
  Ts RandomlyWithinNext(uint32_t n, uint32_t salt = 0) const;
  // RandomlyWithinNext applied to the start of this stamp's own n-second window.
  Ts RandomlyWithin(uint32_t n, uint32_t salt = 0) const;

  // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads the defaulted comparison
  friend constexpr auto operator<=>(Ts, Ts) = default;

 private:
  uint32_t seconds_ = 0;
};

}  // namespace qb::core::ts
