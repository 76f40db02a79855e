#pragma once

#include <optional>
#include <string>
#include <string_view>

// The little XML the AWS query services answer with (STS, authentication failures) and the
// HTML of proxies and load balancers: no parser, only the first element of a name. Enough for
// answers whose elements do not nest under their own name, which is all these are.
namespace qb::aws::xml {

// The five predefined entities replaced by their characters; anything else is left as it is.
std::string Unescape(std::string_view s);
// The text between the first <tag> and the </tag> after it, entities replaced; nothing when
// either is missing.
std::optional<std::string> Element(std::string_view body, std::string_view tag);
// The same, as written: for an element that holds other elements.
std::optional<std::string> RawElement(std::string_view body, std::string_view tag);
// Markup removed, blanks collapsed, entities replaced.
std::string PlainText(std::string_view s);

}  // namespace qb::aws::xml
