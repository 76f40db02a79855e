/*
 * Runs the Go pprof tool in a fixed environment whose home, caches and temporary files lie under
 * home_, and decodes base64 text.
 */
#include "support/pprof.h"

#include <chrono>
#include <cstdint>

namespace qb::testing {

ProcessResult Pprof::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/go", "tool", "pprof"};
  argv.insert(argv.end(), args.begin(), args.end());
  // GOPROXY=off and GOTOOLCHAIN=local keep go from downloading modules or another toolchain.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "HOME=" + home_.Path(),
                                        "GOCACHE=" + (home_ / "cache"),
                                        "GOPATH=" + (home_ / "go"),
                                        "PPROF_TMPDIR=" + home_.Path(),
                                        "GOPROXY=off",
                                        "GOTOOLCHAIN=local",
                                        "GOTELEMETRY=off"};
  return RunProcess(argv, env, std::chrono::seconds(60));
}

// Each character adds 6 bits, and a byte is taken from the top once 8 are pending. "TWE=" gives
// 19, 22, 4: 12 bits yield "M" and leave 4, then 10 yield "a" and leave 2, which are dropped at
// "=". A character outside the alphabet, even a line break, makes the result empty.
std::string DecodeBase64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int nbits = 0;
  for (char c : text) {
    if (c == '=') {
      break;
    }
    const size_t v = kAlphabet.find(c);
    if (v == std::string::npos) {
      return "";
    }
    bits = (bits << 6) | static_cast<uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<char>((bits >> nbits) & 0xff));
    }
  }
  return out;
}

}  // namespace qb::testing
