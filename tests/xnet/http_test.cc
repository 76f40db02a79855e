#include "xnet/http.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "certs/certs.h"
#include "core/runtime/loop.h"
#include "support/gzip.h"
#include "xnet/test_server.h"

namespace qb::xnet::http {
namespace {

using core::runtime::BlockOn;
using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::ServerConn;
using testing::TestServer;

Result<Response> get(Client& client, const std::string& url) {
  Request req;
  req.url = url;
  return BlockOn(client.Do(std::move(req)));
}

// Each case is one raw answer written by the server, which then closes the connection.
TEST(HttpClientTest, ReadsEachFormOfAnswer) {
  std::string zipped = qb::testing::Gzipped("inflated text");
  struct Case {
    std::string name;
    std::string answer;
    int status;
    std::string body;
    std::string error;  // after "GET <url>: "
  };
  const std::vector<Case> cases = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
       200, "abcdefg", ""},
      {"gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(zipped.size()) + "\r\n\r\n" + zipped,
       200, "inflated text", ""},
      {"chunked gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [&] {
             char size[16];
             std::snprintf(size, sizeof size, "%zx", zipped.size());
             return std::string(size) + "\r\n" + zipped + "\r\n0\r\n\r\n";
           }(),
       200, "inflated text", ""},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", 200, "all of it",
       ""},
      {"redirect is not followed",
       "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 302, "", ""},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201,
       "ok", ""},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", 0, "",
       "unexpected EOF in the response"},
      {"truncated chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", 0, "",
       "unexpected EOF in the response"},
      {"no answer", "", 0, "", "connection closed before any response"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, "", "malformed HTTP response: bad version"},
      {"status below 100", "HTTP/1.1 000 Nothing\r\nContent-Length: 0\r\n\r\n", 0, "",
       "malformed HTTP response: status code 0"},
      {"bad gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nnope", 0,
       "", "gzip: incorrect header check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&c](ServerConn& conn) {
      conn.ReadRequest();
      conn.Write(c.answer);
    });
    Client client;
    std::string url = "http://" + server.Address() + "/x";
    auto resp = get(client, url);
    if (!c.error.empty()) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(), "GET " + url + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status_code, c.status);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_FALSE(resp->Header("Content-Encoding"));
    EXPECT_EQ(server.Accepted(), 1);
  }
}

TEST(HttpClientTest, SendsTheRequestAsGiven) {
  TestServer server([](ServerConn& conn) {
    conn.ReadRequest();
    conn.Write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  Client client;
  Request req;
  req.method = "POST";
  req.url = "http://user:secret@" + server.Address() + "/a%20b/c?x=1&y=%2F#frag";
  req.headers = {{"X-Amz-Target", "AmazonSSM.GetParametersByPath"},
                 {"Content-Type", "application/x-amz-json-1.1"},
                 {"Content-Length", "999"}};
  req.body = "{\"Path\":\"/qb\"}";
  auto resp = BlockOn(client.Do(req));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status_code, 204);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0],
            "POST /a%20b/c?x=1&y=%2F HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "X-Amz-Target: AmazonSSM.GetParametersByPath\r\n"
                "Content-Type: application/x-amz-json-1.1\r\n"
                "Accept-Encoding: gzip\r\n"
                "Content-Length: 14\r\n"
                "\r\n{\"Path\":\"/qb\"}");

  // A caller's own Host and Accept-Encoding are kept, and what it asked for is not inflated.
  req.method = "GET";
  req.body.clear();
  req.headers = {{"Host", "ssm.example"}, {"Accept-Encoding", "identity"}};
  resp = BlockOn(client.Do(req));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(
      server.Requests().at(1),
      "GET /a%20b/c?x=1&y=%2F HTTP/1.1\r\nHost: ssm.example\r\nAccept-Encoding: identity\r\n\r\n");
}

TEST(HttpClientTest, RefusesRequestsItCannotSendSafely) {
  Client client;
  struct Case {
    std::string name;
    Request request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"header value with a line break",
       Request{"GET", "http://127.0.0.1:9/", {{"X-A", "1\r\nX-Injected: 2"}}, "", nullptr},
       "GET http://127.0.0.1:9/: invalid header field X-A"},
      {"bad header name", Request{"GET", "http://127.0.0.1:9/", {{"X A", "1"}}, "", nullptr},
       "GET http://127.0.0.1:9/: invalid header field X A"},
      {"other scheme", Request{"GET", "ftp://127.0.0.1/", {}, "", nullptr},
       "GET ftp://127.0.0.1/: unsupported protocol scheme \"ftp\""},
      {"relative URL", Request{"GET", "/only/a/path", {}, "", nullptr},
       "GET /only/a/path: invalid URL: missing protocol scheme"},
      {"password kept out of the message",
       Request{"GET", "http://user:pa ss@127.0.0.1:9/", {}, "", nullptr},
       "GET http://127.0.0.1:9/: invalid URL: invalid userinfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = BlockOn(client.Do(c.request));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), c.error);
  }
}

TEST(HttpClientTest, ConnectionRefused) {
  ClosedPort closed;
  Client client;
  std::string address = "127.0.0.1:" + std::to_string(closed.port());
  auto resp = get(client, "http://" + address + "/");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(),
            "GET http://" + address + "/: dial tcp " + address + ": connect: connection refused");
}

// The limits come from ClientOptions, so the test can keep them short.
TEST(HttpClientTest, TimesOutOnASilentOrSlowServer) {
  struct Case {
    std::string name;
    std::function<void(ServerConn&)> server;
    Timeouts timeouts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no headers",
       [](ServerConn& c) {
         c.ReadRequest();
         c.Stall();
       },
       Timeouts{15s, 150ms, 10s}, "http: timeout awaiting response headers after 150ms"},
      {"body stalls",
       [](ServerConn& c) {
         c.ReadRequest();
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
         c.Stall();
       },
       Timeouts{15s, 10s, 200ms}, "http: request timed out after 200ms"},
      {"headers trickle past the overall limit",
       [](ServerConn& c) {
         c.ReadRequest();
         c.Write("HTTP/1.1 200 OK\r\n");
         c.Stall();
       },
       Timeouts{15s, 10s, 200ms}, "http: request timed out after 200ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.server);
    ClientOptions options;
    options.timeouts = c.timeouts;
    Client client(options);
    std::string url = "http://" + server.Address() + "/";
    auto start = std::chrono::steady_clock::now();
    auto resp = get(client, url);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "GET " + url + ": " + c.error);
    EXPECT_EQ(resp.error().kind(), ErrorKind::kTimeout);
    EXPECT_LT(took, 5s);
  }
}

TEST(HttpClientTest, SpeaksHttpsWithTheGivenRoots) {
  auto ca = tools::certs::MakeCa("qb test root");
  TestServer good(
      [](ServerConn& c) {
        c.ReadRequest();
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
      },
      tools::certs::MakeServerCert(ca, {"localhost"}, {"127.0.0.1"}));
  TestServer wrong_host(
      [](ServerConn& c) {
        c.ReadRequest();
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      },
      tools::certs::MakeServerCert(ca, {"other.example"}, {}));
  ClientOptions options;
  options.tls = *TlsConfig::Make(TlsOptions{ca.cert_pem, TlsVerify::kVerify});
  Client client(options);

  auto resp = get(client, "https://localhost:" + std::to_string(good.port()) + "/s");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "secret");
  ASSERT_EQ(good.Requests().size(), 1u);
  EXPECT_NE(good.Requests()[0].find("Host: localhost:" + std::to_string(good.port()) + "\r\n"),
            std::string::npos);

  std::string url = "https://127.0.0.1:" + std::to_string(wrong_host.port()) + "/";
  resp = get(client, url);
  ASSERT_FALSE(resp);
  EXPECT_EQ(
      resp.error().message(),
      "GET " + url + ": tls: failed to verify certificate for 127.0.0.1: IP address mismatch");
  EXPECT_TRUE(wrong_host.Requests().empty());

  // The TLS handshake has its own limit.
  TestServer silent([](ServerConn& c) { c.Stall(); });
  options.timeouts.tls_handshake = 150ms;
  Client impatient(options);
  url = "https://" + silent.Address() + "/";
  resp = get(impatient, url);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "GET " + url + ": tls: handshake timed out after 150ms");
}

// Over TLS a server may end its answer by closing TCP without close_notify. At a record
// boundary that ends a body that runs to the close, as it would over plain TCP; it must not pass
// for the end of a body that is cut short of its length or its chunks, nor end a stream whose
// last record was cut. Such a connection never goes back to the pool.
TEST(HttpClientTest, TlsCloseWithoutCloseNotify) {
  // An application-data record header announcing 64 bytes, then 10 of them.
  const std::string cut_record = std::string("\x17\x03\x03\x00\x40", 5) + "0123456789";
  struct Case {
    std::string name;
    std::string answer;    // written through TLS
    std::string raw_tail;  // then straight onto the socket
    bool close_notify;
    std::string body;   // when the answer is accepted
    std::string error;  // otherwise, after "GET <url>: "
    size_t kept;        // connections in the pool afterwards
  };
  const std::string until_close = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":\"b\"}";
  const std::vector<Case> cases = {
      {"until close, close_notify", until_close, "", true, "{\"a\":\"b\"}", "", 0},
      {"until close, TCP close at a record boundary", until_close, "", false, "{\"a\":\"b\"}", "",
       0},
      {"until close without Connection: close", "HTTP/1.1 200 OK\r\n\r\nrest of it", "", false,
       "rest of it", "", 0},
      {"until close, cut inside a record", until_close, cut_record, false, "",
       "tls: unexpected EOF", 0},
      {"until close, cut inside a record header", until_close, "\x17\x03", false, "",
       "tls: unexpected EOF", 0},
      {"content length, cut short at a record boundary",
       "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"a\":\"b\"}", "", false, "",
       "unexpected EOF in the response", 0},
      {"content length, cut inside a record",
       "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"a\":\"b\"}", cut_record, false, "",
       "tls: unexpected EOF", 0},
      {"chunked, cut inside a chunk at a record boundary",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{\"a\"", "", false, "",
       "unexpected EOF in the response", 0},
      {"chunked, cut before the last chunk at a record boundary",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{\"a\":\"b\"}\r\n", "", false, "",
       "unexpected EOF in the response", 0},
      {"headers cut at a record boundary", "HTTP/1.1 200 OK\r\nContent-", "", false, "",
       "unexpected EOF in the response", 0},
      {"complete length, then TCP close",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"a\":\"b\"}", "", false, "{\"a\":\"b\"}", "",
       1},
  };
  auto ca = tools::certs::MakeCa("qb eof root");
  auto identity = tools::certs::MakeServerCert(ca, {"localhost"}, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(
        [&c](ServerConn& conn) {
          conn.ReadRequest();
          conn.Write(c.answer);
          if (!c.raw_tail.empty()) {
            conn.WriteRaw(c.raw_tail);
          }
          if (!c.close_notify) {
            conn.CloseWithoutNotify();
          }
        },
        identity);
    ClientOptions options;
    options.tls = *TlsConfig::Make(TlsOptions{ca.cert_pem, TlsVerify::kVerify});
    Client client(options);
    std::string url = "https://localhost:" + std::to_string(server.port()) + "/config";
    auto resp = get(client, url);
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status_code, 200);
      EXPECT_EQ(resp->body, c.body);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(), "GET " + url + ": " + c.error);
    }
    EXPECT_EQ(client.Transport()->IdleConnectionsForTest(), c.kept);
  }
}

}  // namespace
}  // namespace qb::xnet::http
