/*
 * Compares JSON output byte for byte: JsonString turns raw bytes into a quoted literal, and
 * IndentJson lays out existing JSON text again without changing its values.
 */
#include "core/text/json.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qb::core::text {
namespace {

TEST(TextJsonStringTest, EscapesOnlyWhatJsonNeeds) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"html characters stay", "a<b>&c", R"("a<b>&c")"},
      {"quote and backslash", R"(q"\)", R"("q\"\\")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL stays", "\x7f", "\"\x7f\""},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"malformed bytes", "a\xff\xe6\x97", R"("a\ufffd\ufffd\ufffd")"},
      {"any script", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonString(c.in), c.want);
  }
}

TEST(TextIndentJsonTest, OneMemberPerLineEmptyBracketsKept) {
  // The last member holds brackets, a comma, a colon and escaped quotes inside a string, which
  // must not be taken for structure. The newline after the closing brace is kept.
  const std::string compact = R"({"a":1,"b":[],"c":{},"d":[1,{"x":null}],"e":"x,{y}:[\"]"})"
                              "\n";
  const std::string want = R"({
  "a": 1,
  "b": [],
  "c": {},
  "d": [
    1,
    {
      "x": null
    }
  ],
  "e": "x,{y}:[\"]"
}
)";
  EXPECT_EQ(IndentJson(compact, "  "), want);
}

TEST(TextIndentJsonTest, DropsBlanksBetweenTokens) {
  // The blank before the opening brace goes, but the one after the closing brace stays.
  EXPECT_EQ(IndentJson(" { \"a\" : [ ] } ", "\t"), "{\n\t\"a\": []\n} ");
}

}  // namespace
}  // namespace qb::core::text
