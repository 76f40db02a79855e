#pragma once

// The pure halves of one API call, kept apart from the client so that their rules can be checked
// without a socket: what a request looks like on the wire, and what an answer means to the
// caller.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "xnet/http.h"

namespace qb::api {

// The API version segment between the base URI and every resource path.
inline constexpr std::string_view kApiVersion = "v2";
inline constexpr std::string_view kRedirectRefused = "api-client does not follow HTTP redirects";

// Reads the JSON answer of a call (the text of the whole body); a failure is the call's error.
// Given the empty text when the answer had no value at all, which it must accept or refuse.
using ResultReader = std::function<Status(std::string_view body)>;

// A write in read-only mode is muted: it never leaves the process and reads as 200 "200 OK".
bool MutedInReadOnly(std::string_view method);

// The request of a call: base_uri, "/", kApiVersion and path joined as the URL, every header of the
// client under the canonical form of its name, then Content-Type (JSON) and, with a body,
// Content-Encoding (gzip); gzip_body is the already compressed JSON. Fails with the message the
// caller sees for a method that is no HTTP token or a URL that cannot be sent (without its user
// information).
Result<xnet::http::Request> BuildRequest(std::string_view method, std::string_view base_uri,
                                         std::string_view path,
                                         const std::map<std::string, std::string>& headers,
                                         std::optional<std::string> gzip_body);

// The canonical form of a header name: each hyphen-separated word capitalised, the rest lower
// case ("content-type" is Content-Type). A name with a byte no header name may hold is kept as
// written, so the transport refuses it with its own message.
std::string CanonicalHeaderKey(std::string_view name);

// What an answer means to its caller.
struct AnswerVerdict {
  // A refused redirect, a status above 299, or the reader's refusal, in that order of precedence.
  std::optional<Error> error;
  // Nobody read the body: not given to a reader, and not a refused redirect's (which is closed
  // unread on purpose). A body left so is worth a warning when the call otherwise succeeded.
  bool body_unread = true;
};

// Interprets the answer to method on url (the request's URL, against which a Location is
// resolved); sent_bytes is the size of the compressed body, which the status error quotes.
// reader, when set, is given the body unless the method is HEAD, the answer declared an empty
// body, or it is a redirect with a Location.
AnswerVerdict InterpretAnswer(std::string_view method, std::string_view url,
                              const xnet::http::Response& response, uint64_t sent_bytes,
                              const ResultReader& reader);

// What an unexpected answer shows in the log: at most 50 bytes, each byte outside printable
// ASCII as ".", so the line stays one line of plain text whatever the server sent.
std::string PayloadPreview(std::string_view body);

}  // namespace qb::api
