/*
 * Checks the HTTP/1.1 client at two levels. The HttpClientTest cases send requests through a whole
 * client, those that reach a server meeting a TestServer whose handler scripts the bytes of the
 * answer. The HttpWireTest cases call the functions for encoding, tunnels, status codes, inflating
 * and pool keys directly, without a socket. Where a table mixes successes and failures, an empty
 * error string marks a success, and the other expected values count only then.
 */
#include "xnet/http.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certs/certs.h"
#include "core/runtime/loop.h"
#include "support/gzip.h"
#include "xnet/dialer.h"
#include "xnet/http_wire.h"
#include "xnet/test_server.h"
#include "xnet/url.h"

namespace qb::xnet::http {
namespace {

using core::runtime::BlockOn;
using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::ServerConn;
using testing::TestServer;

// A client over a transport of its own that dials with a TcpDialer, as the AWS clients make
// theirs; t carries the per-step limits and TLS settings of the case.
Client ownClient(TransportOptions t = {}, std::chrono::nanoseconds timeout = 60s) {
  // This replaces an opener the caller may have set. As each call also builds a new transport, no
  // two clients made here share pooled connections.
  t.opener = OpenerFrom(std::make_shared<TcpDialer>());
  return Client(ClientOptions{std::make_shared<logTransport>(std::move(t)), timeout});
}

// The method is left at the Request default, which the "GET" in the expected errors relies on.
Result<Response> get(Client& client, const std::string& url) {
  Request req;
  req.url = url;
  return BlockOn(client.Do(std::move(req)));
}

// Each case is one raw answer written by the server, which then closes the connection.
TEST(HttpClientTest, ReadsEachFormOfAnswer) {
  // The compressed size is measured at run time, since both the Content-Length and the chunk size
  // in the rows below must match it exactly.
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
             // A chunk size is written in hexadecimal: a stream of 31 bytes would be announced as
             // 1f. The chunk of size 0 after it ends the body.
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
    // The handler holds c by reference; the server is local to the loop body, so it is gone before
    // c moves on.
    TestServer server([&c](ServerConn& conn) {
      // The request is read before answering, because closing a socket with unread input can send
      // a reset and lose the answer on its way to the client.
      conn.ReadRequest();
      conn.Write(c.answer);
    });
    Client client = ownClient();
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
    // After inflating, the header would describe bytes the caller no longer has, so it must be
    // gone. The rows without gzip never had it.
    EXPECT_FALSE(resp->Header("Content-Encoding"));
    // One connection in all: the client neither tried again nor went after the redirect's
    // Location.
    EXPECT_EQ(server.Accepted(), 1);
  }
}

TEST(HttpClientTest, SendsTheRequestAsGiven) {
  TestServer server([](ServerConn& conn) {
    conn.ReadRequest();
    // A 204 has no body, so the answer is complete at the blank line without any length.
    conn.Write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  Client client = ownClient();
  Request req;
  req.method = "POST";
  // The user info and the fragment must not reach the server, while the escapes %20 and %2F go out
  // as written, neither decoded nor encoded again.
  req.url = "http://user:secret@" + server.Address() + "/a%20b/c?x=1&y=%2F#frag";
  // The wrong Content-Length of 999 must give way to the real size of the body, 14 bytes. The
  // other two fields keep their order.
  req.headers = {{"X-Amz-Target", "AmazonSSM.GetParametersByPath"},
                 {"Content-Type", "application/x-amz-json-1.1"},
                 {"Content-Length", "999"}};
  req.body = "{\"Path\":\"/qb\"}";
  // The request is passed without a move because the second half of the test changes it and sends
  // it again.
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
  // With the body empty, a GET carries no Content-Length at all, as the second expected request
  // shows.
  req.body.clear();
  req.headers = {{"Host", "ssm.example"}, {"Accept-Encoding", "identity"}};
  resp = BlockOn(client.Do(req));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(
      server.Requests().at(1),
      "GET /a%20b/c?x=1&y=%2F HTTP/1.1\r\nHost: ssm.example\r\nAccept-Encoding: identity\r\n\r\n");
}

TEST(HttpClientTest, RefusesRequestsItCannotSendSafely) {
  // No server is started: each of these errors comes from checking the request, and none has the
  // "dial tcp" part that a failed connection would add.
  Client client = ownClient();
  struct Case {
    std::string name;
    Request request;
    std::string error;
  };
  // In the last row the space in the password makes the URL invalid. The message still has to name
  // the URL, so the user info must be cut out of text that could not be parsed.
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
  Client client = ownClient();
  std::string address = "127.0.0.1:" + std::to_string(closed.port());
  // The client puts its method and URL in front of the dialer's message and keeps that message
  // whole.
  auto resp = get(client, "http://" + address + "/");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(),
            "GET http://" + address + "/: dial tcp " + address + ": connect: connection refused");
}

// The per-step limits come from the transport and the overall one from the client, so the test
// can keep them short.
TEST(HttpClientTest, TimesOutOnASilentOrSlowServer) {
  struct Case {
    std::string name;
    std::function<void(ServerConn&)> server;
    // Each row makes one of the two limits short and leaves the other at 10s, so the message shows
    // which of them fired.
    std::chrono::nanoseconds response_header;
    std::chrono::nanoseconds overall;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no headers",
       [](ServerConn& c) {
         c.ReadRequest();
         // The connection has to stay open here. If the handler returned, the connection would
         // close and the client would report a lost connection instead of a time-out.
         c.Stall();
       },
       150ms, 10s, "http: timeout awaiting response headers after 150ms"},
      {"body stalls",
       [](ServerConn& c) {
         c.ReadRequest();
         // The headers are complete, which satisfies the header limit, but only 4 of the 100
         // promised bytes follow. Only the overall limit can end this wait.
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
         c.Stall();
       },
       10s, 200ms, "http: request timed out after 200ms"},
      {"headers trickle past the overall limit",
       [](ServerConn& c) {
         c.ReadRequest();
         // The blank line that ends the headers never comes. Bytes have arrived, yet the request
         // still has to end at 200ms overall.
         c.Write("HTTP/1.1 200 OK\r\n");
         c.Stall();
       },
       10s, 200ms, "http: request timed out after 200ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.server);
    TransportOptions t;
    t.response_header = c.response_header;
    Client client = ownClient(t, c.overall);
    std::string url = "http://" + server.Address() + "/";
    auto start = std::chrono::steady_clock::now();
    auto resp = get(client, url);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "GET " + url + ": " + c.error);
    EXPECT_EQ(resp.error().kind(), ErrorKind::kTimeout);
    // The bound is half of the 10s given to the other limit, so a request ended by the wrong one
    // would fail here too.
    EXPECT_LT(took, 5s);
  }
}

TEST(HttpClientTest, SpeaksHttpsWithTheGivenRoots) {
  auto ca = tools::certs::MakeCa("qb test root");
  // The certificate names both the host name and the IP address, so a request to this server by
  // either would match.
  TestServer good(
      [](ServerConn& c) {
        c.ReadRequest();
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
      },
      tools::certs::MakeServerCert(ca, {"localhost"}, {"127.0.0.1"}));
  // Signed by the same CA as the first server, so that only the name check can turn this
  // certificate down.
  TestServer wrong_host(
      [](ServerConn& c) {
        c.ReadRequest();
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      },
      tools::certs::MakeServerCert(ca, {"other.example"}, {}));
  TransportOptions options;
  // The root is the CA made above, with verification on. A certificate from a machine's own store
  // plays no part in the outcome.
  options.tls = *TlsConfig::Make(TlsOptions{ca.cert_pem, TlsVerify::kVerify});
  Client client = ownClient(options);

  auto resp = get(client, "https://localhost:" + std::to_string(good.port()) + "/s");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "secret");
  ASSERT_EQ(good.Requests().size(), 1u);
  EXPECT_NE(good.Requests()[0].find("Host: localhost:" + std::to_string(good.port()) + "\r\n"),
            std::string::npos);

  // The URL uses the IP address while the certificate lists only a DNS name, which is why the
  // error speaks of an IP address mismatch.
  std::string url = "https://127.0.0.1:" + std::to_string(wrong_host.port()) + "/";
  resp = get(client, url);
  ASSERT_FALSE(resp);
  EXPECT_EQ(
      resp.error().message(),
      "GET " + url + ": tls: failed to verify certificate for 127.0.0.1: IP address mismatch");
  // The handshake must fail before any HTTP is written, so that no header or body reaches a host
  // with the wrong name.
  EXPECT_TRUE(wrong_host.Requests().empty());

  // The TLS handshake has its own limit.
  TestServer silent([](ServerConn& c) { c.Stall(); });
  // ownClient takes the options by value, so this change leaves the first client as it was.
  options.tls_handshake = 150ms;
  Client impatient = ownClient(options);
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
    // Empty when the stream stops at a record boundary; otherwise the start of a record that is
    // never completed.
    std::string raw_tail;  // then straight onto the socket
    bool close_notify;
    std::string body;   // when the answer is accepted
    std::string error;  // otherwise, after "GET <url>: "
    // A connection can be kept only if the end of the body is known without the close. That holds
    // in the last row alone, where all 9 of 9 bytes arrive.
    size_t kept;        // connections in the pool afterwards
  };
  // With no length and no chunks, the close is the only thing that ends this body of 9 bytes.
  const std::string until_close = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":\"b\"}";
  // The error text tells which layer noticed the loss. A cut record is reported by TLS. At a
  // record boundary TLS sees nothing wrong, and the HTTP reader must find the gap: 9 bytes where
  // 20 were promised, 4 where the chunk said 9, or a whole chunk with no 0 chunk after it.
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
  // One identity serves all the cases. It names only localhost, so the URL below must use that
  // name and not the server's IP address.
  auto identity = tools::certs::MakeServerCert(ca, {"localhost"}, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(
        [&c](ServerConn& conn) {
          conn.ReadRequest();
          conn.Write(c.answer);
          if (!c.raw_tail.empty()) {
            // These bytes go out beneath TLS, unencrypted. For cut_record the client reads a
            // header announcing 0x40, that is 64 bytes, and then finds only 10 before the close.
            conn.WriteRaw(c.raw_tail);
          }
          // When close_notify is set the handler simply returns, and the server's ordinary close
          // says goodbye at the TLS level.
          if (!c.close_notify) {
            conn.CloseWithoutNotify();
          }
        },
        identity);
    TransportOptions options;
    options.tls = *TlsConfig::Make(TlsOptions{ca.cert_pem, TlsVerify::kVerify});
    Client client = ownClient(options);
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
    // The transport was made for this one request, so the count speaks for its connection alone.
    EXPECT_EQ(client.Transport()->IdleConnectionsForTest(), c.kept);
  }
}

// ASSERT cannot be used in a function that returns a value. A URL that does not parse marks the
// test as failed and yields an empty HttpUrl, so the result is never read without a value.
HttpUrl mustParse(const std::string& url) {
  Result<HttpUrl> parsed = ParseHttpUrl(url);
  EXPECT_TRUE(parsed) << url;
  return parsed ? *parsed : HttpUrl{};
}

// Nothing is dialed through this proxy: the fields only feed the encoder and the pool key. Leaving
// auth empty means a proxy without credentials, which differs from credentials that are empty
// strings.
HttpProxy proxyAt(bool tls, std::optional<ProxyAuth> auth) {
  HttpProxy p;
  p.tls = tls;
  p.host = "proxy";
  p.address = "proxy:3128";
  p.auth = std::move(auth);
  p.url = "http://proxy:3128";
  return p;
}

// The request as written, for each way it may go out; "dXNlcjpwYXNz" is user:pass.
TEST(HttpWireTest, EncodesTheRequest) {
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    // Names are matched without regard to case: a caller's "host" is enough to keep the encoder
    // from adding a Host of its own.
    Headers headers;
    // An empty body gives a PUT "Content-Length: 0", but a GET or HEAD no such field.
    std::string body;
    // Without a value the request goes straight to the host. With one, plain http puts the whole
    // URL on the request line, while https is written as if direct, since the proxy sees only the
    // tunnel.
    std::optional<HttpProxy> proxy;
    std::string wire;
    // True just when the encoder added "Accept-Encoding: gzip" itself. InflateIfAsked takes the
    // same flag, so a caller who chose an encoding gets the bytes as sent.
    bool asked_gzip;
    std::string error;
  };
  // The rows also fix the order of the fields: Host, the caller's own, Proxy-Authorization,
  // Accept-Encoding, Content-Length. Host names a port only if it is not the scheme's own, so 8080
  // stays and 443 on https goes. The limit of 65533 bytes holds for names and values separately: a
  // name of 65534 is one too long, and "Bearer " with 65534 more makes a value of 65541.
  const std::vector<Case> cases = {
      {"origin form, Host first, gzip asked",
       "GET",
       "http://h:8080/p?q=1",
       {{"X-A", "1"}},
       "",
       std::nullopt,
       "GET /p?q=1 HTTP/1.1\r\nHost: h:8080\r\nX-A: 1\r\nAccept-Encoding: gzip\r\n\r\n",
       true,
       ""},
      {"the scheme's port stays out of Host",
       "GET",
       "https://h:443/",
       {},
       "",
       std::nullopt,
       "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n",
       true,
       ""},
      {"HEAD asks for no gzip",
       "HEAD",
       "http://h/",
       {},
       "",
       std::nullopt,
       "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n",
       false,
       ""},
      {"the caller's Host and Accept-Encoding are kept",
       "GET",
       "http://h/",
       {{"host", "other"}, {"accept-encoding", "br"}},
       "",
       std::nullopt,
       "GET / HTTP/1.1\r\nhost: other\r\naccept-encoding: br\r\n\r\n",
       false,
       ""},
      {"the caller's Content-Length gives way to ours",
       "POST",
       "http://h/",
       {{"Content-Length", "99"}},
       "abc",
       std::nullopt,
       "POST / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       true,
       ""},
      {"an empty PUT states its length",
       "PUT",
       "http://h/",
       {},
       "",
       std::nullopt,
       "PUT / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
       true,
       ""},
      {"plain http through a proxy: absolute form with the proxy's credentials",
       "GET",
       "http://h:81/p",
       {{"X-A", "1"}},
       "",
       proxyAt(false, ProxyAuth{"user", "pass"}),
       "GET http://h:81/p HTTP/1.1\r\nHost: h:81\r\nX-A: 1\r\nProxy-Authorization: Basic "
       "dXNlcjpwYXNz\r\nAccept-Encoding: gzip\r\n\r\n",
       true,
       ""},
      {"plain http through a proxy without credentials",
       "GET",
       "http://h/",
       {},
       "",
       proxyAt(true, std::nullopt),
       "GET http://h/ HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n",
       true,
       ""},
      {"https through a proxy: the tunnel carries the origin form, no credentials",
       "GET",
       "https://h/p",
       {},
       "",
       proxyAt(false, ProxyAuth{"user", "pass"}),
       "GET /p HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n",
       true,
       ""},
      {"a method that is no token",
       "GE T",
       "http://h/",
       {},
       "",
       std::nullopt,
       "",
       false,
       "invalid method \"GE T\""},
      {"a header value that would start a header of its own",
       "GET",
       "http://h/",
       {{"X-A", "1\r\nX-B: 2"}},
       "",
       std::nullopt,
       "",
       false,
       "invalid header field X-A"},
      {"a header name that is no token",
       "GET",
       "http://h/",
       {{"X A", "1"}},
       "",
       std::nullopt,
       "",
       false,
       "invalid header field X A"},
      // Longer fields would make the message writer throw, and the task end in a panic.
      {"a header value longer than a field can hold",
       "GET",
       "http://h/",
       {{"Authorization", "Bearer " + std::string(65534, 't')}},
       "",
       std::nullopt,
       "",
       false,
       "header field Authorization longer than 65533 bytes"},
      {"a header name longer than a field can hold",
       "GET",
       "http://h/",
       {{std::string(65534, 'X'), "1"}},
       "",
       std::nullopt,
       "",
       false,
       "header field name longer than 65533 bytes"},
      {"proxy credentials longer than a field can hold",
       "GET",
       "http://h/",
       {},
       "",
       proxyAt(false, ProxyAuth{"user", std::string(65534, 'p')}),
       "",
       false,
       "header field Proxy-Authorization longer than 65533 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    r.url = c.url;
    r.headers = c.headers;
    r.body = c.body;
    // The URL goes in twice, as text inside the request and parsed; both come from the same
    // string, so they agree.
    Result<EncodedRequest> encoded = EncodeRequest(r, mustParse(c.url), c.proxy);
    if (!c.error.empty()) {
      ASSERT_FALSE(encoded);
      EXPECT_EQ(encoded.error().message(), c.error);
      // A failed result holds no encoded request, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(encoded) << encoded.error().message();
    EXPECT_EQ(encoded->wire, c.wire);
    EXPECT_EQ(encoded->asked_gzip, c.asked_gzip);
  }
}

TEST(HttpWireTest, OpensATunnel) {
  struct Case {
    std::string url;
    std::optional<ProxyAuth> auth;
    std::string wire;
  };
  // Unlike an ordinary Host field, CONNECT states the port even when it is the scheme's own, and
  // an IPv6 address keeps its brackets. Path and query are left out, as the proxy needs only host
  // and port. The last row shows that credentials count by being present, not by their content: an
  // empty user and password still send "Og==", which is base64 for a lone colon.
  const std::vector<Case> cases = {
      {"https://h/", std::nullopt, "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"},
      {"https://[::1]:8443/p?q", std::nullopt,
       "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n"},
      {"https://h/", ProxyAuth{"user", "pass"},
       "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nProxy-Authorization: Basic "
       "dXNlcjpwYXNz\r\n\r\n"},
      {"https://h/", ProxyAuth{"", ""},
       "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nProxy-Authorization: Basic Og==\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(EncodeConnect(mustParse(c.url), c.auth), c.wire);
  }

  struct Answer {
    unsigned status;
    std::string reason;
    // This only changes the wording for 401 and 407: without credentials the proxy requires them,
    // with credentials it refused them.
    bool sent_credentials;
    std::string error;
  };
  // Any status from 200 to 299 opens the tunnel; 100 and 300 are rows from just outside the
  // range's hundreds. With an empty reason the message ends in the space after the code.
  const std::vector<Answer> answers = {
      {200, "Connection established", false, ""},
      {204, "", true, ""},
      {299, "x", false, ""},
      {407, "Proxy Authentication Required", false,
       "proxy requires credentials: 407 Proxy Authentication Required"},
      {407, "Proxy Authentication Required", true,
       "proxy refused the credentials: 407 Proxy Authentication Required"},
      {401, "Unauthorized", true, "proxy refused the credentials: 401 Unauthorized"},
      {401, "Unauthorized", false, "proxy requires credentials: 401 Unauthorized"},
      {100, "Continue", false, "CONNECT refused: 100 Continue"},
      {300, "Multiple Choices", false, "CONNECT refused: 300 Multiple Choices"},
      {403, "Forbidden", true, "CONNECT refused: 403 Forbidden"},
      {502, "", false, "CONNECT refused: 502 "},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.status);
    Status st = CheckConnectAnswer(a.status, a.reason, a.sent_credentials);
    // The error is read only when the status is a failure; a success compares as the empty string.
    EXPECT_EQ(st ? "" : st.error().message(), a.error);
  }
}

TEST(HttpWireTest, ClassifiesStatusLines) {
  // The 1xx codes are interim and another answer follows them, except 101, which switches the
  // protocol and so ends the exchange. Codes below 100 are malformed, but there is no upper check:
  // 999 is final.
  const std::vector<std::pair<unsigned, AnswerKind>> cases = {
      {0, AnswerKind::kMalformed}, {99, AnswerKind::kMalformed}, {100, AnswerKind::kInterim},
      {101, AnswerKind::kFinal},   {102, AnswerKind::kInterim},  {103, AnswerKind::kInterim},
      {199, AnswerKind::kInterim}, {200, AnswerKind::kFinal},    {404, AnswerKind::kFinal},
      {999, AnswerKind::kFinal},
  };
  for (const auto& [status, kind] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(ClassifyStatus(status), kind);
  }
}

TEST(HttpWireTest, InflatesOnlyWhatItAskedFor) {
  // The text is 10 bytes long, which the two rows about the limit depend on: 10 is accepted and 9
  // is not.
  const std::string zipped = qb::testing::Gzipped("plain text");
  // The mixed case is on purpose, as neither the field name nor the word gzip may be matched by
  // exact case.
  const Headers gzip_headers = {{"Content-Type", "text/plain"},
                                {"content-encoding", "GZIP"},
                                {"Content-Length", std::to_string(zipped.size())}};
  struct Case {
    std::string name;
    bool asked_gzip;
    Headers headers;
    std::string body;
    size_t limit;
    std::string want_body;
    Headers want_headers;
    // After inflating, the length is -1 for unknown, since the declared one counted compressed
    // bytes.
    int64_t want_length;
    std::string error;
  };
  // A marker set apart from the Content-Length header: finding 42 afterwards proves that the
  // length was left alone.
  const int64_t declared = 42;
  // Inflating drops both Content-Encoding and Content-Length, as they describe the compressed
  // form. An empty body is left alone with its headers, although as a gzip stream it would be cut
  // short. The last row takes 4 bytes off the 8-byte trailer, so all the text is there but its
  // check values are not, and that must fail too.
  const std::vector<Case> cases = {
      {"asked and sent",
       true,
       gzip_headers,
       zipped,
       1024,
       "plain text",
       {{"Content-Type", "text/plain"}},
       -1,
       ""},
      {"a caller's own encoding stays as sent", false, gzip_headers, zipped, 1024, zipped,
       gzip_headers, declared, ""},
      {"not gzip",
       true,
       {{"Content-Encoding", "br"}},
       "xyz",
       1024,
       "xyz",
       {{"Content-Encoding", "br"}},
       declared,
       ""},
      {"an empty body", true, gzip_headers, "", 1024, "", gzip_headers, declared, ""},
      {"two members are one body",
       true,
       gzip_headers,
       qb::testing::Gzipped("ab") + qb::testing::Gzipped("cd"),
       1024,
       "abcd",
       {{"Content-Type", "text/plain"}},
       -1,
       ""},
      {"exactly the limit",
       true,
       gzip_headers,
       zipped,
       10,
       "plain text",
       {{"Content-Type", "text/plain"}},
       -1,
       ""},
      {"past the limit",
       true,
       gzip_headers,
       zipped,
       9,
       "",
       {},
       0,
       "gzip: inflated body larger than 9 bytes"},
      {"not a gzip stream",
       true,
       gzip_headers,
       "nope",
       1024,
       "",
       {},
       0,
       "gzip: incorrect header check"},
      {"cut short",
       true,
       gzip_headers,
       zipped.substr(0, zipped.size() - 4),
       1024,
       "",
       {},
       0,
       "gzip: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    r.headers = c.headers;
    r.body = c.body;
    r.content_length = declared;
    // The response is changed in place, so the values below are read from r itself. After an error
    // its content is not checked.
    Status st = InflateIfAsked(r, c.asked_gzip, c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_EQ(r.headers, c.want_headers);
    EXPECT_EQ(r.content_length, c.want_length);
  }
}

TEST(HttpWireTest, KeepsConnectionsApartByProxyAndDestination) {
  const HttpUrl a = mustParse("https://h/");
  // Another path and a spelled-out default port still lead to the same server, so the key must
  // equal that of the first URL.
  const HttpUrl a_port = mustParse("https://h:443/other");
  // Same host and port but another scheme. If the keys were equal, a plain request could be
  // written onto a TLS connection.
  const HttpUrl plain = mustParse("http://h:443/");
  HttpProxy proxy = proxyAt(false, std::nullopt);
  // The part before the bar is the proxy's URL and stays empty for a direct connection. The port
  // is always written out, here 443 taken from the scheme.
  EXPECT_EQ(PoolKey(a, std::nullopt), "|https://h:443");
  EXPECT_EQ(PoolKey(a, std::nullopt), PoolKey(a_port, std::nullopt));
  EXPECT_NE(PoolKey(a, std::nullopt), PoolKey(plain, std::nullopt));
  // A connection through the proxy gets a key of its own, so it is never handed to a request that
  // should go direct.
  EXPECT_EQ(PoolKey(a, proxy), "http://proxy:3128|https://h:443");
  EXPECT_EQ(PoolKey(mustParse("http://[::1]:80/"), std::nullopt), "|http://[::1]:80");
}

}  // namespace
}  // namespace qb::xnet::http
