#pragma once

namespace qb::testing {

// Whether this build runs under AddressSanitizer or ThreadSanitizer: their runtimes replace the
// allocator, keep memory of their own and remap their shadow around the program's mappings, so
// tests of the process's own memory and hooks can only check their figures without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace qb::testing
