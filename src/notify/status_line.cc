#include "notify/status_line.h"

#include <ctime>
#include <utility>

#include "core/text/url_password.h"

namespace qb::notify {

namespace {

// An error is one line of the status, not the whole story (the log has that): long enough for
// the reason of a TLS or proxy failure, short enough for "systemctl status" to show.
constexpr size_t kMaxErrorBytes = 240;

std::string utcText(int64_t at) {
  auto seconds = static_cast<time_t>(at);
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return {text, n};
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) {
    return;
  }
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

bool isDelimiter(char c) { return c == ' ' || c == '"' || c == '\'' || c == '\t'; }

// Errors quote URLs ("Post \"https://u:pw@proxy/...\": ..."): each word that holds a "@" gets its
// user information hidden, as listings and the log hide it.
std::string hideUserinfo(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (isDelimiter(text[i])) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && !isDelimiter(text[end])) {
      ++end;
    }
    std::string_view word = text.substr(i, end - i);
    out += word.find('@') == std::string_view::npos ? std::string(word)
                                                    : core::text::HideUrlUserinfo(word, "xxxxx");
    i = end;
  }
  return out;
}

}  // namespace

StatusLine::StatusLine(std::string head, std::vector<std::string> secrets)
    : head_(std::move(head)), secrets_(std::move(secrets)) {}

void StatusLine::CheckinSucceeded(int64_t at) {
  last_ok_ = at;
  failing_since_.reset();
  last_error_.clear();
}

void StatusLine::CheckinFailed(int64_t at, std::string_view error) {
  if (!failing_since_) {
    failing_since_ = at;
  }
  last_error_ = clean(error);
}

void StatusLine::AggregatorChosen(std::string_view address, std::string_view passed_over) {
  aggregator_ = (!address.empty() && address[0] == '/' ? "aggregator over Unix socket "
                                                       : "aggregator over UDP ") +
                clean(address);
  if (!passed_over.empty()) {
    aggregator_ += " (passed over " + clean(passed_over) + ")";
  }
}

std::string StatusLine::Text() const {
  std::string text = head_ + ": ";
  if (failing_since_) {
    text += "check-ins failing since " + utcText(*failing_since_) + " (last success " +
            (last_ok_ ? utcText(*last_ok_) : std::string("never")) + "): " + last_error_;
  } else if (last_ok_) {
    text += "checked in " + utcText(*last_ok_);
  } else {
    text += "no check-in yet";
  }
  return text + "; " + aggregator_;
}

std::optional<std::string> StatusLine::Changed() {
  std::string text = Text();
  if (text == taken_) {
    return std::nullopt;
  }
  taken_ = text;
  return text;
}

// The line travels as "STATUS=<line>" in a message of NAME=value lines: a newline from an error
// would end it and start an assignment of the error's choosing. Control characters become
// blanks, secrets their mark, and the text is cut on a character boundary.
std::string StatusLine::clean(std::string_view text) const {
  std::string out = hideUserinfo(text);
  for (const std::string& secret : secrets_) {
    replaceAll(out, secret, "<sensitive>");
  }
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = ' ';
    }
  }
  if (out.size() > kMaxErrorBytes) {
    size_t cut = kMaxErrorBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    out.resize(cut);
    out += "...";
  }
  return out;
}

}  // namespace qb::notify
