// The request an API call puts on the wire and what its answer means, checked without a socket:
// URL, header names and order, the gzip body and its header, the messages of a request that
// cannot be sent, and the verdict on every kind of answer (status, redirect, body read or not).

#include "api-client/exchange.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qb::api {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::map<std::string, std::string> kClientHeaders = {
    {"Accept", "application/json"},
    {"authorization", "Bearer tok"},
    {"x-trace-ID", "7"},
};

TEST(BuildRequestTest, JoinsTheUrlAndOrdersTheHeaders) {
  struct Case {
    std::string name;
    std::string method;
    std::string base_uri;
    std::string path;
    std::optional<std::string> body;
    std::string url;
    Headers headers;
  };
  const Headers common = {{"Accept", "application/json"},
                          {"Authorization", "Bearer tok"},
                          {"X-Trace-Id", "7"},
                          {"Content-Type", "application/json"}};
  Headers gzip = common;
  gzip.emplace_back("Content-Encoding", "gzip");
  const std::vector<Case> cases = {
      {"no body", "GET", "https://api.test/api", "/hosts/1/agents/a/config", std::nullopt,
       "https://api.test/api/v2/hosts/1/agents/a/config", common},
      {"compressed body", "POST", "https://api.test/api", "/events", std::string("\x1f\x8b zip"),
       "https://api.test/api/v2/events", gzip},
      // An empty body is still a body: it was compressed, and says so.
      {"empty body", "PUT", "http://127.0.0.1:8080", "/x?version=1", std::string(),
       "http://127.0.0.1:8080/v2/x?version=1", gzip},
      {"extension method", "PATCH", "https://api.test/api", "/", std::nullopt,
       "https://api.test/api/v2/", common},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<xnet::http::Request> got =
        BuildRequest(c.method, c.base_uri, c.path, kClientHeaders, c.body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->method, c.method);
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->headers, c.headers);
    EXPECT_EQ(got->body, c.body.value_or(""));
    // Cancellation is the sender's business, not the builder's.
    EXPECT_EQ(got->cancel, nullptr);
  }
}

TEST(BuildRequestTest, RefusesWhatCannotBeSent) {
  struct Case {
    std::string method;
    std::string base_uri;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "https://api.test/api", "net/http: invalid method \"\""},
      {"GE T", "https://api.test/api", "net/http: invalid method \"GE T\""},
      {"GET\r\n", "https://api.test/api", "net/http: invalid method \"GET\r\n\""},
      {"PÜT", "https://api.test/api", "net/http: invalid method \"PÜT\""},
      // The method is judged before the URL.
      {"GE T", "ftp://api.test", "net/http: invalid method \"GE T\""},
      {"GET", "ftp://api.test/api",
       "parse \"ftp://api.test/api/v2/events\": unsupported protocol scheme \"ftp\""},
      {"GET", "api.test/api",
       "parse \"api.test/api/v2/events\": invalid URL: missing protocol scheme"},
      // The message never shows the password of a base URI that carries one.
      {"GET", "https://user:hunter2@api.test:x/api",
       "parse \"https://api.test:x/api/v2/events\": invalid URL: invalid port \":x\" after host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.base_uri);
    Result<xnet::http::Request> got =
        BuildRequest(c.method, c.base_uri, "/events", kClientHeaders, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(CanonicalHeaderKeyTest, CapitalisesEachWordOfAValidName) {
  struct Case {
    std::string name;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {"content-type", "Content-Type"},
      {"USER-AGENT", "User-Agent"},
      {"x-api-KEY-2", "X-Api-Key-2"},
      {"-lead--double-", "-Lead--Double-"},
      {"a.b_c", "A.b_c"},
      {"", ""},
      // Not a header name: kept as written, for the transport to refuse.
      {"bad name", "bad name"},
      {"x-caf\xc3\xa9", "x-caf\xc3\xa9"},
      {"x:y", "x:y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.name), c.canonical) << c.name;
  }
}

TEST(MutedInReadOnlyTest, MutesEverythingButReads) {
  for (std::string_view method : {"POST", "PUT", "DELETE", "PATCH", "get", "head"}) {
    EXPECT_TRUE(MutedInReadOnly(method)) << method;
  }
  for (std::string_view method : {"GET", "HEAD"}) {
    EXPECT_FALSE(MutedInReadOnly(method)) << method;
  }
}

xnet::http::Response answer(int status, std::string reason, std::string body,
                            int64_t content_length, Headers headers = {}) {
  xnet::http::Response r;
  r.status_code = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  r.content_length = content_length;
  r.headers = std::move(headers);
  return r;
}

TEST(InterpretAnswerTest, ReadsStatusRedirectAndBody) {
  enum class Reader { kNone, kAccepts, kRefuses };
  struct Case {
    std::string name;
    std::string method;
    xnet::http::Response response;
    Reader reader;
    std::string error;                      // empty: none
    std::optional<std::string> reader_got;  // what the reader was given, if called
    bool body_unread;
  };
  const std::string url = "https://api.test:444/api/v2/hosts/1/checkin";
  const std::vector<Case> cases = {
      {"ok, no reader", "POST", answer(200, "OK", "ok\n", 3), Reader::kNone, "", std::nullopt,
       true},
      {"ok, read", "GET", answer(200, "OK", "{\"a\":\"1\"}", 9), Reader::kAccepts, "",
       "{\"a\":\"1\"}", false},
      {"read, reader refuses", "GET", answer(200, "OK", "nope", -1), Reader::kRefuses,
       "json: refused", "nope", false},
      {"declared empty: nothing to read", "POST", answer(201, "Created", "", 0), Reader::kAccepts,
       "", std::nullopt, true},
      {"HEAD is never read", "HEAD", answer(200, "OK", "", 12), Reader::kRefuses, "", std::nullopt,
       true},
      {"undeclared and empty: the reader decides", "GET", answer(200, "OK", "", -1),
       Reader::kAccepts, "", "", false},
      {"blank counts as empty", "GET", answer(200, "OK", " \r\n\t", -1), Reader::kRefuses,
       "json: refused", "", false},
      {"declared but blank", "GET", answer(200, "OK", "  \n", 3), Reader::kAccepts, "EOF",
       std::nullopt, false},
      {"error status", "POST", answer(500, "Internal Server Error", "it broke", 8), Reader::kNone,
       "HTTP Status Code: 500 Internal Server Error [sending 27 bytes]", std::nullopt, true},
      // The body of an error answer is still read, but the status decides the error.
      {"error status, read", "GET", answer(503, "Service Unavailable", "{}", 2), Reader::kRefuses,
       "HTTP Status Code: 503 Service Unavailable [sending 27 bytes]", "{}", false},
      {"error status, declared but blank", "GET", answer(503, "Service Unavailable", " ", 1),
       Reader::kAccepts, "HTTP Status Code: 503 Service Unavailable [sending 27 bytes]", "", false},
      {"redirect", "POST", answer(302, "Found", "see there", 9, {{"Location", "/api/v2/there"}}),
       Reader::kAccepts,
       "POST https://api.test:444/api/v2/there: api-client does not follow HTTP redirects",
       std::nullopt, false},
      {"relative redirect", "PUT", answer(308, "Permanent Redirect", "", 0, {{"location", "x?y"}}),
       Reader::kNone,
       "PUT https://api.test:444/api/v2/hosts/1/x?y: " + std::string(kRedirectRefused),
       std::nullopt, false},
      {"redirect elsewhere, user information dropped", "POST",
       answer(301, "Moved Permanently", "", 0, {{"Location", "https://u:pw@evil.test/p"}}),
       Reader::kNone, "POST https://evil.test/p: " + std::string(kRedirectRefused), std::nullopt,
       false},
      {"unreadable Location", "POST", answer(302, "Found", "", 0, {{"Location", "http://a b/"}}),
       Reader::kAccepts,
       "failed to parse Location header \"http://a b/\": invalid URL: invalid character \" \" in "
       "host name",
       std::nullopt, false},
      {"redirect without Location is an error status", "POST",
       answer(307, "Temporary Redirect", "", 0), Reader::kNone,
       "HTTP Status Code: 307 Temporary Redirect [sending 27 bytes]", std::nullopt, true},
      {"not a redirect a client follows", "POST",
       answer(300, "Multiple Choices", "", 0, {{"Location", "/x"}}), Reader::kNone,
       "HTTP Status Code: 300 Multiple Choices [sending 27 bytes]", std::nullopt, true},
      {"not modified", "GET", answer(304, "Not Modified", "", -1, {{"Location", "/x"}}),
       Reader::kNone, "HTTP Status Code: 304 Not Modified [sending 27 bytes]", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got;
    ResultReader reader;
    if (c.reader != Reader::kNone) {
      bool accepts = c.reader == Reader::kAccepts;
      reader = [&got, accepts](std::string_view body) -> Status {
        got = std::string(body);
        return accepts ? Ok() : Fail("json: refused");
      };
    }
    AnswerVerdict verdict = InterpretAnswer(c.method, url, c.response, 27, reader);
    EXPECT_EQ(verdict.error ? verdict.error->message() : "", c.error);
    EXPECT_EQ(got, c.reader_got);
    EXPECT_EQ(verdict.body_unread, c.body_unread);
  }
}

TEST(PayloadPreviewTest, KeepsFiftyPrintableBytes) {
  struct Case {
    std::string body;
    std::string preview;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"ok\n", "ok."},
      {std::string("\x00\x1f \x7e\x7f", 5), ".. ~."},
      {"caf\xc3\xa9", "caf.."},
      {std::string(50, 'a'), std::string(50, 'a')},
      {std::string(49, 'a') + "\tbcd", std::string(49, 'a') + "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PayloadPreview(c.body), c.preview) << c.body;
  }
}

}  // namespace
}  // namespace qb::api
