// The listings of the registry: a text one for people and a JSON one for programs.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/base/check.h"
#include "core/text/json.h"
#include "core/text/quote.h"
#include "core/text/url_password.h"
#include "core/text/utf8.h"

namespace qb::config {
namespace {

using core::text::AppendJsonString;
using core::text::Quote;
using core::text::RuneCount;

// Column widths of the text listing: usage texts and current values both start in column 32.
constexpr size_t kDefaultWidth = 30;
// The value column comes from 3 characters of "  -", these 27 and one space, 31 in all. A longer
// name is not cut; it pushes its value to the right.
constexpr size_t kNameWidth = 27;

// Counts runes, not bytes, so a name with multi-byte characters still lines up. Text already at or
// past the width stays as it is.
void padRight(std::string& s, size_t width) {
  const size_t n = RuneCount(s);
  if (n < width) {
    s.append(width - n, ' ');
  }
}

std::set<std::string, std::less<>> nameSet(const std::vector<std::string>& names) {
  return {names.begin(), names.end()};
}

}  // namespace

// The object ends with a newline so that it can stand alone; marshal strips it before joining
// objects into the array. The option pointer must be set.
Result<std::string> flagSpec::MarshalJSON() const {
  QB_CHECK(option != nullptr);
  std::string out = "{\"name\":";
  AppendJsonString(out, option->name);
  out += ",\"description\":";
  AppendJsonString(out, option->usage);
  out += ",\"default\":";
  AppendJsonString(out, option->def_value);
  if (addScope) {
    out += ",\"scope\":";
    AppendJsonString(out, hidden ? "hidden" : "public");
  }
  out += "}\n";
  return out;
}

// Init runs first because the listing reads the options and the name sets. The text is built whole
// and printed once, at the end.
void Config::Usage(Listing listing) {
  Init();
  const auto hidden = nameSet(hidden_);
  const auto left_out = [&](const Option& option) {
    return listing == Listing::kPublic && hidden.contains(option.name);
  };
  // Serves both the default and the current value, so the user part of a URL is masked in either
  // half of the listing.
  const auto shown = [&](const Option& option, const std::string& text) {
    return redacted_urls_.contains(option.name) ? core::text::HideUrlUserinfo(text, "xxxxx") : text;
  };

  std::string out = Name + " is " + Synopsis + "\n\n";
  options_->forEachOption([&](const Option& option) {
    if (left_out(option)) {
      return;
    }
    std::string line = "  -" + option.name + "=" + Quote(shown(option, option.def_value));
    // With 12 characters before it, the usage text follows after 18 spaces of padding and one more
    // space. Past 30 it moves to a line of its own, indented to the same column.
    if (line.size() <= kDefaultWidth) {
      padRight(line, kDefaultWidth);
    } else {
      line += "\n";
      line.append(kDefaultWidth, ' ');
    }
    out += line + " " + option.usage + "\n";
  });

  out += "\n  Flag" + std::string(25, ' ') + "Current value\n" + std::string(44, '-') + "\n";
  options_->forEachOption([&](const Option& option) {
    if (left_out(option)) {
      return;
    }
    std::string name = option.name;
    padRight(name, kNameWidth);
    // The sensitive mark is tested first, so such a value is never turned into text here.
    const std::string value =
        sensitive_.contains(option.name) ? "<sensitive>" : shown(option, option.value->String());
    out += "  -" + name + " " + Quote(value) + "\n";
  });
  print(out);
}

Result<std::string> Config::marshal(Listing listing) {
  Init();
  const auto hidden = nameSet(hidden_);
  std::string out = "{\"name\":";
  AppendJsonString(out, Name);
  out += ",\"version\":";
  AppendJsonString(out, Version.String());
  if (!Synopsis.empty()) {
    out += ",\"synopsis\":";
    AppendJsonString(out, Synopsis);
  }
  out += ",\"buildVersion\":";
  AppendJsonString(out, BuildVersion);
  out += ",\"options\":[";
  Status failed = Ok();
  bool first = true;
  options_->forEachOption([&](const Option& option) {
    const bool is_hidden = hidden.contains(option.name);
    // Status is false on error. The callback cannot stop the iteration, so after a failure the
    // remaining options are passed over and the first error is kept.
    if (!failed || (listing == Listing::kPublic && is_hidden)) {
      return;
    }
    const flagSpec entry{&option, is_hidden, listing == Listing::kWithHidden};
    Result<std::string> object = entry.MarshalJSON();
    if (!object) {
      failed = Fail(object.error());
      return;
    }
    // Each object comes compact, without the newline that ends it on its own.
    while (!object->empty() && object->back() == '\n') {
      object->pop_back();
    }
    // Depends on objects written, not options visited, so a left-out hidden option leaves no stray
    // comma.
    if (!first) {
      out.push_back(',');
    }
    first = false;
    out += *object;
  });
  if (!failed) {
    return Fail(failed.error());
  }
  out += "]}\n";
  return out;
}

Result<std::string> Config::MarshalJSON() { return marshal(Listing::kWithHidden); }

void Config::UsageJSON(Listing listing, JsonLayout layout) {
  Result<std::string> bytes = marshal(listing);
  // The listing holds only texts; failing to encode it would be a bug here.
  QB_CHECK(bytes.has_value());
  print(layout == JsonLayout::kIndented ? core::text::IndentJson(*bytes, "  ") : *bytes);
}

}  // namespace qb::config
