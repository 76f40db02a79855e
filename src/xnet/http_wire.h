#pragma once

// The byte-level steps of the HTTP transport in http.cc, free of sockets so that tables can
// check them: the request as written, the CONNECT that opens a tunnel through a proxy and the
// judgement of its answer, how a status line is taken, and the inflation of a gzip body.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "xnet/http.h"
#include "xnet/http_proxy.h"
#include "xnet/url.h"

namespace qb::xnet::http {

struct EncodedRequest {
  std::string wire;
  // The client added Accept-Encoding: gzip itself, so a gzip answer is its own to inflate.
  bool asked_gzip = false;
};

// The request for url as it goes on the wire, directly or through proxy. A plain http request
// through a proxy names its whole URL and carries the proxy's credentials itself; an https one
// goes through a tunnel, so the proxy sees only the CONNECT. Host comes first unless the caller
// set it, then the caller's headers in order (Content-Length always ours); fails with "invalid
// method \"<method>\"" or "invalid header field <name>".
Result<EncodedRequest> EncodeRequest(const Request& request, const HttpUrl& url,
                                     const std::optional<HttpProxy>& proxy);

// The CONNECT request for url's host and port (RFC 9110 9.3.6: the authority form names the
// destination), with Basic Proxy-Authorization when auth is set.
std::string EncodeConnect(const HttpUrl& url, const std::optional<ProxyAuth>& auth);

// The proxy's answer to CONNECT: any 2xx opens the tunnel. Otherwise the reason names the
// credentials for 407, and for 401 (how some proxies answer a wrong password), else "CONNECT
// refused: <status> <reason>".
Status CheckConnectAnswer(unsigned status, std::string_view reason, bool sent_credentials);

// What a status line read as the head of an answer means.
enum class AnswerKind {
  kInterim,    // 1xx but 101: informational, the real answer follows
  kFinal,      // the answer, or 101 Switching Protocols
  kMalformed,  // below 100: no status to act on, and a 000 read as "no error" would pass
};
AnswerKind ClassifyStatus(unsigned status);

// Inflates a gzip body the client asked for (asked_gzip), dropping Content-Encoding and
// Content-Length and the declared length, which described the compressed bytes. A body in an
// encoding the caller chose itself is left as sent. Fails with "gzip: ..." for a broken stream
// or one that inflates past limit bytes.
Status InflateIfAsked(Response& response, bool asked_gzip, size_t limit);

// Kept connections are shared only by exchanges with the same proxy and destination.
std::string PoolKey(const HttpUrl& url, const std::optional<HttpProxy>& proxy);

}  // namespace qb::xnet::http
