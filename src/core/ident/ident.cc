/*
 * Hashes a text with MD5 and folds the leading digest bytes into one integer.
 */
#include "core/ident/ident.h"

#include <array>

#include <openssl/evp.h>

#include "core/base/panic.h"

namespace qb::core::ident {

uint64_t IDFromString(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &digest_len, EVP_md5(), nullptr) != 1 ||
      digest_len < 8) {
    throw Panic("ident: MD5 digest unavailable");
  }
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) {
    // Each shift makes room for one byte, so digest[0] ends in the top bits.
    id = (id << 8) | digest[i];
  }
  return id;
}

}  // namespace qb::core::ident
