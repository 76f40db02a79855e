/*
 * Converts between system time and 32-bit seconds, and derives window starts and spread-out points
 * from them. The spread comes from hashing the stamp plus the salt, so it needs no stored state
 * and repeats exactly for the same inputs.
 */
#include "core/ts/ts.h"

#include <array>

#include <openssl/evp.h>

#include "core/base/panic.h"

namespace qb::core::ts {

namespace {

void requireWindow(uint32_t n) {
  if (n == 0) {
    throw Panic("ts: window of 0 seconds");
  }
}

uint32_t md5Prefix32(uint32_t s) {
  const std::array<unsigned char, 4> in = {
      static_cast<unsigned char>(s >> 24), static_cast<unsigned char>(s >> 16),
      static_cast<unsigned char>(s >> 8), static_cast<unsigned char>(s)};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  // Only fails when the crypto library has no MD5 at all (a FIPS-only build); the spread of
  // check-ins cannot be computed then, and guessing one would silently move every host.
  if (EVP_Digest(in.data(), in.size(), digest.data(), &digest_len, EVP_md5(), nullptr) != 1 ||
      digest_len < 4) {
    throw Panic("ts: MD5 digest unavailable");
  }
  // Assembled by shifts, as the input is, so that byte order does not change a host's place.
  return (static_cast<uint32_t>(digest[0]) << 24) | (static_cast<uint32_t>(digest[1]) << 16) |
         (static_cast<uint32_t>(digest[2]) << 8) | static_cast<uint32_t>(digest[3]);
}

}  // namespace

Ts Ts::Now() { return FromTime(std::chrono::system_clock::now()); }

Ts Ts::FromTime(std::chrono::system_clock::time_point t) {
  // Flooring rounds down before the epoch too: -0.5 s becomes -1, which is cut to 4294967295.
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts(static_cast<uint32_t>(secs));
}

std::chrono::system_clock::time_point Ts::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_));
}

Ts Ts::Floor(uint32_t n) const {
  requireWindow(n);
  return Ts(seconds_ - seconds_ % n);
}

Ts Ts::Ceil(uint32_t n) const {
  requireWindow(n);
  // An aligned stamp must stay put; otherwise 120 with n = 60 would move to 180, where 125
  // belongs.
  if (seconds_ % n == 0) {
    return *this;
  }
  return Floor(n).Add(n);
}

Ts Ts::RandomlyWithinNext(uint32_t n, uint32_t salt) const {
  requireWindow(n);
  uint32_t h = md5Prefix32(seconds_ + salt);
  return Ts(seconds_ + h % n);
}

Ts Ts::RandomlyWithin(uint32_t n, uint32_t salt) const {
  // Stamps 125 and 170 with n = 60 both start from 120, so both get the same point in [120, 180).
  return Floor(n).RandomlyWithinNext(n, salt);
}

}  // namespace qb::core::ts
