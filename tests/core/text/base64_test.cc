#include "core/text/base64.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qb::core::text {
namespace {

TEST(TextBase64Test, EncodesInTheStandardAlphabetWithPadding) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string want;
  };
  // 60 bytes make 80 characters, past the 64 and 76 at which MIME encoders break lines.
  std::string long_want;
  for (int i = 0; i < 20; ++i) {
    long_want += "YWFh";
  }
  const std::vector<Case> cases = {
      // The RFC 4648 test vectors: every length modulo three.
      {"empty", "", ""},
      {"one byte", "f", "Zg=="},
      {"two bytes", "fo", "Zm8="},
      {"three bytes", "foo", "Zm9v"},
      {"four bytes", "foob", "Zm9vYg=="},
      {"five bytes", "fooba", "Zm9vYmE="},
      {"six bytes", "foobar", "Zm9vYmFy"},
      // The two characters the URL-safe alphabet would change, and bytes with the high bit set.
      {"plus and slash", "\xfb\xff\xbf", "+/+/"},
      {"high bytes", "\xff\xfe\xfd\xfc", "//79/A=="},
      {"zero bytes", std::string("\0\0\0\0", 4), "AAAAAA=="},
      {"no line breaks", std::string(60, 'a'), long_want},
      {"credentials", "user:p@ss word", "dXNlcjpwQHNzIHdvcmQ="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qb::core::text
