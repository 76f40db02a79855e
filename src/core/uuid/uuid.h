#pragma once

#include <cstddef>
#include <string>

namespace qb::core::uuid {

// length bytes from the kernel's cryptographic random source as lower-case hexadecimal, two
// characters a byte (32 characters by default). Never fails: if the source cannot give every
// byte, the bytes it did not fill stay zero. Any thread.
std::string Rand(size_t length = 16);

}  // namespace qb::core::uuid
