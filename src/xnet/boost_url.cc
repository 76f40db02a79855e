// Boost.URL's compiled part, built here instead of linked from Debian's library. That library is
// one object file whose sources include <iostream> without using it, and the static
// initialiser that header brings pulls the whole stream and locale machinery (about 0.6 MB of
// code, all of it resident) into a static binary. Marking the header as already included keeps
// it out; built with our flags, the parts of Boost.URL we never call are dropped at link time.
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1  // NOLINT(bugprone-reserved-identifier): the guard kept out on purpose
#include <boost/url/src.hpp>
