/*
 * Signs an HTTP request with AWS Signature Version 4 by adding headers to it. SignV4 drives the
 * steps: the request is reduced to a canonical text, the hash of that text goes into a string to
 * sign together with the time and scope, and a key derived from the secret signs that string. The
 * service repeats the same steps on what it receives, so each byte of the canonical form matters,
 * and the method, target, signed headers and body must not change after signing.
 */
#include "aws/sigv4.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace qb::aws {

namespace {

// Returns the raw digest, 32 bytes for SHA-256, rather than hex, because SigningKey feeds each
// result back in as the next key.
std::string hmac(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Trimmed, with inner runs of blanks collapsed to one.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // A blank is only noted here and written before the next other character, so leading and
      // trailing runs vanish: "  a   b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) {
      out += ' ';
      blank = false;
    }
    out += c;
  }
  return out;
}

// Services other than S3 sign the path encoded once more than it is sent.
std::string canonicalPath(std::string_view path) {
  if (path.empty()) {
    return "/";
  }
  // The path is expected as it is sent, already encoded; its % signs are encoded again, so /a%20b
  // is signed as /a%2520b.
  return sigv4::UriEncode(path, /*keep_slash=*/true);
}

// Names and values are copied as they stand, so the query must already be percent-encoded. A name
// without = gets an empty value: "b=2&a" becomes "a=&b=2".
std::string canonicalQuery(std::string_view query) {
  if (query.empty()) {
    return "";
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    pairs.emplace_back(std::string(pair.substr(0, eq)),
                       eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  // Sorts by name and then value, not by the joined text: "a=1" must come before "a-b=1", though
  // '-' sorts below '='.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) {
      out += '&';
    }
    out.append(k).append("=").append(v);
  }
  return out;
}

// Expects a lower-case name. Authorization is left out because it carries the signature itself;
// the others in the list may be changed or dropped on the way, which would break a signature that
// covered them.
bool unsignedHeader(const std::string& name) {
  static const std::array<std::string_view, 11> kSkipped = {"connection",
                                                            "expect",
                                                            "keep-alive",
                                                            "proxy-authenticate",
                                                            "proxy-authorization",
                                                            "te",
                                                            "trailer",
                                                            "transfer-encoding",
                                                            "upgrade",
                                                            "user-agent",
                                                            "x-amzn-trace-id"};
  return name == "authorization" ||
         std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

void setHeader(xnet::http::Headers& headers, std::string_view name, std::string value) {
  // Removes each spelling of the name first, so signing a request again replaces the old values
  // instead of sending two.
  std::erase_if(headers, [&](const auto& h) { return lower(h.first) == lower(name); });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

SigningRequest SigningRequest::For(std::string method, std::string_view request_target) {
  SigningRequest r;
  r.method = std::move(method);
  // Splits at the first ?, so a later one stays in the query.
  size_t q = request_target.find('?');
  r.path = std::string(request_target.substr(0, q));
  r.query = q == std::string_view::npos ? "" : std::string(request_target.substr(q + 1));
  return r;
}

namespace sigv4 {

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto unreserved = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
  };
  std::string out;
  // The bytes are taken as unsigned so that those above 0x7f index kHex correctly. The digits are
  // upper case, as SigV4 wants in encoded text, so a space becomes %20 and a / that is not kept
  // becomes %2F.
  for (unsigned char c : s) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Lower case, unlike UriEncode: these digits enter the signed text and the signature, where case
// counts.
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Gives UTC in the basic form, such as 20261215T201030Z. Callers take the first eight characters
// as the date of the scope.
std::string AmzDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  tm utc{};
  gmtime_r(&secs, &utc);
  std::array<char, 20> buf{};
  strftime(buf.data(), buf.size(), "%Y%m%dT%H%M%SZ", &utc);
  return buf.data();
}

// Covers only headers already in the request. Nothing here adds Host, which SigV4 requires, so the
// caller must have set it. signed_headers must not be null; it receives the names in the same
// order as the header lines.
std::string CanonicalRequest(const SigningRequest& request, std::string* signed_headers) {
  // Names lower-cased and sorted; repeated headers join their values with commas.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    std::string key = lower(name);
    if (unsignedHeader(key)) {
      continue;
    }
    std::string v = canonicalValue(value);
    auto [it, inserted] = headers.emplace(key, v);
    if (!inserted) {
      it->second += "," + v;
    }
  }
  std::string out = request.method + "\n" + canonicalPath(request.path) + "\n" +
                    canonicalQuery(request.query) + "\n";
  signed_headers->clear();
  for (const auto& [k, v] : headers) {
    out.append(k).append(":").append(v).append("\n");
    if (!signed_headers->empty()) {
      *signed_headers += ';';
    }
    *signed_headers += k;
  }
  // Each header line has ended with its own newline, so this one makes the blank line that
  // separates the headers from the list of names.
  out += "\n" + *signed_headers + "\n" + Sha256Hex(request.body);
  return out;
}

std::string StringToSign(std::string_view canonical_request, const SigningScope& scope) {
  std::string date = AmzDate(scope.time);
  return "AWS4-HMAC-SHA256\n" + date + "\n" + date.substr(0, 8) + "/" + scope.region + "/" +
         scope.service + "/aws4_request\n" + Sha256Hex(canonical_request);
}

// The date is the eight-digit day, not the full time stamp. Day, region and service must equal
// those in StringToSign's scope, or the service derives another key and the signature does not
// match.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string k = hmac("AWS4" + std::string(secret), date);
  k = hmac(k, region);
  k = hmac(k, service);
  return hmac(k, "aws4_request");
}

}  // namespace sigv4

void SignV4(SigningRequest& request, const Credentials& credentials, const SigningScope& scope) {
  std::string date = sigv4::AmzDate(scope.time);
  // The date and the session token are set before the canonical request is built, so that the
  // signature covers them. Both the header and the scope come from scope.time and therefore agree.
  setHeader(request.headers, "X-Amz-Date", date);
  if (!credentials.session_token.empty()) {
    setHeader(request.headers, "X-Amz-Security-Token", credentials.session_token);
  }
  std::string signed_headers;
  std::string canonical = sigv4::CanonicalRequest(request, &signed_headers);
  std::string to_sign = sigv4::StringToSign(canonical, scope);
  std::string key = sigv4::SigningKey(credentials.secret_access_key, date.substr(0, 8),
                                      scope.region, scope.service);
  std::string signature = sigv4::Hex(hmac(key, to_sign));
  // Added last, since it needs the finished signature and the list of header names that
  // CanonicalRequest filled in.
  setHeader(request.headers, "Authorization",
            "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + date.substr(0, 8) +
                "/" + scope.region + "/" + scope.service +
                "/aws4_request, SignedHeaders=" + signed_headers + ", Signature=" + signature);
}

}  // namespace qb::aws
