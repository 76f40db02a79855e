#include "aws/ssm_client.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "aws/sigv4.h"
#include "aws/transport.h"
#include "aws/xml.h"
#include "core/runtime/loop.h"
#include "xnet/dialer.h"
#include "xnet/url.h"

namespace qb::aws {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Temporary credentials are renewed this long before they run out, so that a request signed
// with them does not arrive after their end.
constexpr std::chrono::minutes kRefreshMargin{5};
constexpr size_t kMaxErrorText = 300;

std::string clip(std::string s) {
  if (s.size() > kMaxErrorText) {
    size_t cut = kMaxErrorText;
    // Do not split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    s.resize(cut);
    s += "...";
  }
  return s;
}

// Secrets shorter than this are not searched for. Blanking "t" would shred every word of a
// message, and a text that short cannot be told apart from ordinary text anyway; real secret
// keys are 40 characters and session tokens hundreds. A short secret stays out of messages by
// construction instead: the secret key only ever enters the signing key, the session token only
// its header, and what the agent's own messages quote of an answer is its error code and message,
// never the request the endpoint echoes.
constexpr size_t kMinBlankedSecret = 16;

void redact(std::string& text, const std::string& secret) {
  static constexpr std::string_view kMarker = "[redacted]";
  if (secret.size() < kMinBlankedSecret) {
    return;
  }
  // The search goes on after the marker: a secret found inside the marker would never end.
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kMarker.size())) {
    text.replace(at, secret.size(), kMarker);
  }
}

// The Parameter Store requests go through the given transport or the service transport of the
// environment (its proxy variables), and each is held to the client's default overall limit.
xnet::http::ClientOptions clientOptions(std::shared_ptr<xnet::http::logTransport> transport) {
  xnet::http::ClientOptions o;
  o.transport = std::move(transport);
  return o;
}

class ParameterStore final : public config::SsmClient {
 public:
  ParameterStore(ChainOptions chain, std::optional<xnet::HttpUrl> endpoint,
                 std::shared_ptr<xnet::http::logTransport> transport)
      : env_(chain.env),
        chain_(std::make_unique<DefaultChain>(std::move(chain))),
        endpoint_(std::move(endpoint)),
        http_(clientOptions(std::move(transport))) {}

  Result<std::optional<config::GetParametersByPathOutput>> GetParametersByPath(
      const config::GetParametersByPathInput& in) override {
    return core::runtime::BlockOn(call(in));
  }

 private:
  // Region, endpoint and credentials, each found once and kept; temporary credentials are found
  // again shortly before they run out. A lookup that failed is tried again on the next request.
  Task<Status> resolve() {
    if (!region_) {
      auto region = co_await chain_->ResolveRegion();
      if (!region) {
        co_return Fail(region.error());
      }
      region_ = std::move(*region);
    }
    if (!endpoint_) {
      std::string text = SsmEndpoint(env_, *region_);
      auto endpoint = xnet::ParseHttpUrl(text);
      if (!endpoint) {
        co_return Fail(
            endpoint.error().Prefixed("aws: SSM endpoint " + xnet::WithoutUserinfo(text) + ": "));
      }
      endpoint_ = std::move(*endpoint);
    }
    if (!credentials_ ||
        (credentials_->expiration &&
         std::chrono::system_clock::now() + kRefreshMargin >= *credentials_->expiration)) {
      auto credentials = co_await chain_->ResolveCredentials();
      if (!credentials) {
        co_return Fail(credentials.error());
      }
      credentials_ = std::move(*credentials);
    }
    co_return Ok();
  }

  Task<Result<std::optional<config::GetParametersByPathOutput>>> call(
      config::GetParametersByPathInput in) {
    std::string prefix = "ssm: GetParametersByPath " + in.path + ": ";
    if (Status resolved = co_await resolve(); !resolved) {
      co_return Fail(resolved.error().Prefixed(prefix));
    }

    ordered_json body = {
        {"Path", in.path}, {"WithDecryption", in.with_decryption}, {"Recursive", in.recursive}};
    if (in.next_token) {
      body["NextToken"] = *in.next_token;
    }
    SigningRequest signing = SigningRequest::For("POST", endpoint_->request_target);
    signing.headers = {{"Host", endpoint_->host_header},
                       {"Content-Type", "application/x-amz-json-1.1"},
                       {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
    signing.body = body.dump();
    SignV4(signing, *credentials_, SigningScope{*region_, "ssm", std::chrono::system_clock::now()});

    xnet::http::Request req;
    req.method = "POST";
    req.url = endpoint_->display;
    req.headers = std::move(signing.headers);
    req.body = std::move(signing.body);
    req.replayable = true;  // a read: sent twice, it answers the same
    auto resp = co_await http_.Do(std::move(req));
    if (!resp) {
      // Only the transport's text is searched: the prefix and the URL are the agent's own.
      co_return Fail(prefix + scrub(resp.error().message()), resp.error().kind());
    }
    if (resp->status_code != 200) {
      co_return Fail(prefix + DescribeErrorAnswer(resp->status_code, resp->body, *credentials_));
    }
    co_return parseAnswer(resp->body, prefix);
  }

  Result<std::optional<config::GetParametersByPathOutput>> parseAnswer(const std::string& text,
                                                                       const std::string& prefix) {
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) {
      return Fail(prefix + "the answer is not a JSON object");
    }
    config::GetParametersByPathOutput out;
    if (auto it = doc.find("Parameters"); it != doc.end() && it->is_array()) {
      for (const json& p : *it) {
        if (!p.is_object()) {
          out.parameters.emplace_back(std::nullopt);
          continue;
        }
        config::SsmParameter param;
        if (auto n = p.find("Name"); n != p.end() && n->is_string()) {
          param.name = n->get<std::string>();
        }
        if (auto v = p.find("Value"); v != p.end() && v->is_string()) {
          param.value = v->get<std::string>();
        }
        out.parameters.emplace_back(std::move(param));
      }
    }
    if (auto t = doc.find("NextToken"); t != doc.end() && t->is_string()) {
      out.next_token = t->get<std::string>();
    }
    return std::optional(std::move(out));
  }

  std::string scrub(std::string text) const {
    if (credentials_) {
      redact(text, credentials_->secret_access_key);
      redact(text, credentials_->session_token);
    }
    return text;
  }

  Environment env_;
  std::unique_ptr<DefaultChain> chain_;
  std::optional<std::string> region_;
  std::optional<xnet::HttpUrl> endpoint_;
  std::optional<Credentials> credentials_;
  xnet::http::Client http_;
};

}  // namespace

std::string DescribeErrorAnswer(int status_code, std::string_view body,
                                const Credentials& credentials) {
  std::string code;
  std::string message;
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    // "__type" may carry a namespace: "com.amazonaws.ssm#ParameterNotFound".
    if (auto t = doc.find("__type"); t != doc.end() && t->is_string()) {
      code = t->get<std::string>();
      code = code.substr(code.rfind('#') + 1);
    }
    for (const char* key : {"message", "Message"}) {
      if (auto m = doc.find(key); m != doc.end() && m->is_string()) {
        message = m->get<std::string>();
        break;
      }
    }
  } else if (auto xml_code = xml::Element(body, "Code")) {
    // Authentication failures come as XML. Only Code and Message are taken: other elements
    // may echo the canonical request, which holds the session token.
    code = *xml_code;
    message = xml::Element(body, "Message").value_or("");
  } else if (body.find('<') != std::string_view::npos) {
    code =
        xml::PlainText(xml::Element(body, "title").value_or(xml::Element(body, "h1").value_or("")));
    message = xml::PlainText(xml::Element(body, "p").value_or(std::string(body)));
  } else {
    message = xml::PlainText(body);
  }
  // Blanked out before the cut, which could otherwise leave the start of a secret behind.
  for (std::string* text : {&code, &message}) {
    redact(*text, credentials.secret_access_key);
    redact(*text, credentials.session_token);
  }
  std::string out = "status " + std::to_string(status_code);
  if (!code.empty()) {
    out += ": " + clip(code);
  }
  if (!message.empty()) {
    out += ": " + clip(message);
  }
  return out;
}

Result<std::unique_ptr<config::SsmClient>> NewSsmClient(SsmOptions options) {
  // Nothing is looked up here. Region and credentials may be a request to instance metadata
  // away, which on a host outside EC2 only times out, and a program that never reads the store
  // (one asked for its version) must neither wait for that nor fail for want of them. What can
  // be judged without a request is judged now: an endpoint set by the operator that can never
  // work.
  std::optional<xnet::HttpUrl> endpoint;
  if (std::optional<std::string> configured = ConfiguredSsmEndpoint(options.chain.env)) {
    auto parsed = xnet::ParseHttpUrl(*configured);
    if (!parsed) {
      // The operator may have put credentials in the URL; the message must not show them.
      return Fail(parsed.error().Prefixed("aws: SSM endpoint " +
                                          xnet::WithoutUserinfo(*configured) + ": "));
    }
    endpoint = std::move(*parsed);
  }
  // STS goes the same way as the Parameter Store: through the proxy variables, or through the
  // transport a test gave.
  if (!options.transport) {
    options.transport = ServiceTransport(options.chain.env);
  }
  if (!options.chain.service_transport) {
    options.chain.service_transport = options.transport;
  }
  return std::unique_ptr<config::SsmClient>(new ParameterStore(
      std::move(options.chain), std::move(endpoint), std::move(options.transport)));
}

Result<std::unique_ptr<config::SsmClient>> NewSsmClient() {
  SsmOptions options;
  options.chain.env = Environment::FromProcess();
  return NewSsmClient(std::move(options));
}

config::SsmClientFactory SsmFactory() {
  return [] { return NewSsmClient(); };
}

}  // namespace qb::aws
