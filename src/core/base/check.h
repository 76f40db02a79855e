#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant that no input can reach is a bug: stop at once with the place and the
// condition.
#define QB_CHECK(cond)                                                              \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (false)
