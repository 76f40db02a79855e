#include "core/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace qb::core::uuid {

std::string Rand(size_t length) {
  std::vector<unsigned char> bytes(length, 0);
  size_t filled = 0;
  while (filled < length) {
    // Requests above 256 bytes may come back short, and a signal may interrupt a read that
    // waits for the pool at boot: keep reading until full or the source refuses.
    ssize_t n = ::getrandom(bytes.data() + filled, length - filled, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    filled += static_cast<size_t>(n);
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace qb::core::uuid
