/*
 * Checks the quoted form of strings that mix readable text, control characters and broken UTF-8,
 * and the rune count of similar input. Both functions take malformed input byte by byte, so no
 * byte is lost or merged with its neighbours.
 */
#include "core/text/quote.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/text/utf8.h"

namespace qb::core::text {
namespace {

TEST(TextQuoteTest, EscapesWhatCannotBeShown) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"plain", "<sensitive>", R"("<sensitive>")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"any script", "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"stray byte", "a\xff", R"("a\xff")"},
      {"sequence cut short", "\xe6\x97", R"("\xe6\x97")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"above the last code point", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"noncharacter", "\xef\xbf\xbe", R"("\ufffe")"},
      {"tag character", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(TextUtf8Test, CountsEachMalformedByteAsOneRune) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("ab"), 2u);
  EXPECT_EQ(RuneCount("\xc3\xa9\xe6\x97\xa5"), 2u);
  // The letter x breaks off the three-byte sequence, so its two bytes count one each and x makes
  // three.
  EXPECT_EQ(RuneCount("\xe6\x97x"), 3u);
  EXPECT_EQ(RuneCount("\xf0\x9f\x98\x80\xff"), 2u);
}

}  // namespace
}  // namespace qb::core::text
