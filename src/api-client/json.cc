#include "api-client/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/json.h"

namespace qb::api {

void AppendString(std::string& out, std::string_view s) {
  size_t from = out.size();
  core::text::AppendJsonString(out, s);
  if (out.find_first_of("<>&", from) == std::string::npos) {
    return;
  }
  // Structural JSON has none of the three, so every one of them here is inside the string.
  std::string escaped;
  escaped.reserve(out.size() - from + 16);
  for (size_t i = from; i < out.size(); ++i) {
    switch (out[i]) {
      case '<':
        escaped += "\\u003c";
        break;
      case '>':
        escaped += "\\u003e";
        break;
      case '&':
        escaped += "\\u0026";
        break;
      default:
        escaped += out[i];
    }
  }
  out.resize(from);
  out += escaped;
}

Status AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    return Fail("json: unsupported value: NaN");
  }
  if (std::isinf(v)) {
    return Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  double magnitude = std::fabs(v);
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) {
    return Fail("json: cannot write float");
  }
  std::string text(buf, end);
  // Exponents keep no leading zero: 1e-07 is written 1e-7.
  size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
  return Ok();
}

namespace {

using nlohmann::json;

// Fills a map of texts from parser events and stops at the first event that does not fit, so
// nothing of a wrong answer is ever built up in memory beyond what was read.
class StringMapReader final : public nlohmann::json_sax<json> {
 public:
  explicit StringMapReader(std::map<std::string, std::string>* out) : out_(out) {}

  std::optional<std::string> error;

  bool null() override { return wrong("null"); }
  bool boolean(bool /*v*/) override { return wrong("a boolean"); }
  bool number_integer(number_integer_t /*v*/) override { return wrong("a number"); }
  bool number_unsigned(number_unsigned_t /*v*/) override { return wrong("a number"); }
  bool number_float(number_float_t /*v*/, const string_t& /*s*/) override {
    return wrong("a number");
  }
  bool string(string_t& v) override {
    if (depth_ != 1) {
      return wrong("a string");
    }
    (*out_)[key_] = std::move(v);
    return true;
  }
  bool binary(binary_t& /*v*/) override { return wrong("binary data"); }
  bool start_object(std::size_t /*n*/) override {
    if (depth_ != 0) {
      return wrong("an object");
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t /*n*/) override { return wrong("an array"); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    if (!error) {
      error = std::string("json: ") + ex.what();
    }
    return false;
  }

 private:
  bool wrong(const char* what) {
    error = depth_ == 0 ? std::string("json: cannot read ") + what + " as an object of texts"
                        : std::string("json: member ") + core::text::JsonString(key_) + " is " +
                              what + ", not a string";
    return false;
  }

  std::map<std::string, std::string>* out_;
  int depth_ = 0;
  std::string key_;
};

}  // namespace

Result<std::optional<std::map<std::string, std::string>>> ReadStringMap(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::optional<std::map<std::string, std::string>>();
  }
  std::map<std::string, std::string> out;
  StringMapReader reader(&out);
  // Not strict: the first value is read and what follows it is left alone.
  bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                            /*strict=*/false);
  if (!ok || reader.error) {
    return Fail(reader.error.value_or("json: invalid answer"));
  }
  return std::optional(std::move(out));
}

}  // namespace qb::api
