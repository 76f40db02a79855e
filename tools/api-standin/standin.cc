/*
 * Answers HTTP requests over TLS or plain TCP with scripted or default responses, and records what
 * was asked. Server::Run loads the rules, configuration and certificate, binds, then accepts
 * connections for ever, one detached thread for each. On that thread connection does the handshake
 * and serve loops over the requests: control takes those under /_standin/, while for the rest
 * decide picks an answer, record stores the request, and serve writes the answer with the faults
 * its rule asks for. The threads share one Impl, whose mutex guards the rules and the records.
 */
#include "api-standin/standin.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include "certs/certs.h"
#include "core/gzip/gzip.h"

namespace qb::tools::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;

// Absent keys take the defaults written here. A value of the wrong type makes the JSON library
// throw, which ends as nullopt with the library's text in *error; on success *error is not
// touched.
std::optional<Rule> Rule::FromJson(const json& j, std::string* error) {
  if (!j.is_object()) {
    *error = "a rule must be an object";
    return std::nullopt;
  }
  Rule r;
  try {
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.status = j.value("status", 200);
    r.body = j.value("body", "");
    // body_json wins when both forms of body are given.
    if (j.contains("body_json")) {
      r.body = j.at("body_json").dump();
    }
    if (j.contains("headers")) {
      for (const auto& [name, value] : j.at("headers").items()) {
        // Header values must be strings: {"X": 1} throws and the whole rule is refused.
        r.headers.emplace_back(name, value.get<std::string>());
      }
    }
    r.delay_ms = j.value("delay_ms", 0);
    r.hang = j.value("hang", false);
    r.endless_body = j.value("endless_body", false);
    r.trickle_ms = j.value("trickle_ms", 0);
    r.reset = j.value("reset", false);
    r.redirect = j.value("redirect", "");
    // A redirect without a status becomes 302, while an explicit one such as 307 is kept.
    if (!r.redirect.empty() && !j.contains("status")) {
      r.status = 302;
    }
    r.gzip = j.value("gzip", false);
    r.close = j.value("close", false);
    r.until_close = j.value("until_close", false);
    // decide counts down only from values above zero, so -1 leaves the rule in force without
    // limit.
    r.times = j.value("times", -1);
  } catch (const json::exception& e) {
    *error = e.what();
    return std::nullopt;
  }
  if (r.path.empty()) {
    *error = "a rule needs a path";
    return std::nullopt;
  }
  return r;
}

namespace {

// UTC with milliseconds: strftime writes up to the seconds, and the remainder is padded to three
// digits, so 42 ms ends the text in ".042Z".
std::string nowText() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  // Connections are served on threads of their own: gmtime's shared result would race.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms.count()));
  return out;
}

// Request bodies are whatever a client sent; bytes that are not UTF-8 are shown replaced.
std::string dumpSafe(const json& j) {
  // An indent of -1 keeps the dump on one line, which the record file needs for its one line per
  // request.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A file that cannot be opened reads as an empty string; for rules and configuration the failure
// then shows when the text does not parse as JSON.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// These are used with regex_match, which must cover the whole path: one ending in /config/current
// fits the report pattern and not this one.
const std::regex kConfigPath(R"(/v2/hosts/[0-9]+/agents/[^/]+/config)");
const std::regex kReportPath(R"(/v2/hosts/[0-9]+/agents/[^/]+/config/current)");
const std::regex kPostPath(R"(/v2/hosts/[0-9]+/agents/[^/]+/(checkin|profiles/[^/]+)|/v2/events)");

}  // namespace

// Run fills options, config and ssl before the first connection thread starts, and they are not
// reassigned afterwards.
struct Server::Impl {
  Options options;
  std::mutex mu;
  std::vector<Rule> rules;
  std::vector<json> records;
  std::ofstream record_out;
  json config = json::object();
  uint64_t seq = 0;
  std::optional<asio::ssl::context> ssl;

  // Holds a copy of the rule, which stays valid after the lock is released and even if the rule is
  // erased from the list.
  struct Answer {
    Rule rule;
    bool scripted = false;
  };

  // The first rule that fits wins, so the order of the list matters. Without one, the method and
  // path select a built-in answer, and anything unknown gets a 404.
  Answer decide(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    for (auto it = rules.begin(); it != rules.end(); ++it) {
      bool method_ok = it->method.empty() || it->method == method;
      bool path_ok =
          it->path == path || (!it->path.empty() && it->path.back() == '*' &&
                               path.rfind(it->path.substr(0, it->path.size() - 1), 0) == 0);
      if (!method_ok || !path_ok) {
        continue;
      }
      // Copied before the countdown, which may erase the rule. With times 2 the first match leaves
      // 1, the second reaches 0 and removes it, and a third request falls through to later rules.
      Answer a{*it, true};
      if (it->times > 0 && --it->times == 0) {
        rules.erase(it);
      }
      return a;
    }
    Rule r;
    if (method == "GET" && std::regex_match(path, kConfigPath)) {
      r.body = config.dump();
      r.headers.emplace_back("Content-Type", "application/json");
    } else if (method == "PUT" && std::regex_match(path, kReportPath)) {
      r.body = "{}";
      r.headers.emplace_back("Content-Type", "application/json");
    } else if (method == "POST" && std::regex_match(path, kPostPath)) {
      // No body: the agent reads none.
    } else {
      r.status = 404;
      r.body = "404 page not found\n";
    }
    return Answer{r, false};
  }

  // Numbering, writing, printing and storing happen under one lock, so the sequence numbers rise
  // in the same order in the file, on the console and in the list.
  void record(json rec) {
    std::lock_guard lock(mu);
    rec["seq"] = ++seq;
    if (record_out.is_open()) {
      record_out << dumpSafe(rec) << "\n";
      // Flushed for each request, so another process reading the file sees it without delay.
      record_out.flush();
    }
    if (!options.quiet) {
      std::string line = "[standin] " + rec.value("time", "") + " " + rec.value("method", "") +
                         " " + rec.value("target", "") + " -> " +
                         std::to_string(rec.value("status", 0));
      if (rec.value("content_encoding", "") == "gzip") {
        line += " (gzip " + std::to_string(rec.value("raw_length", 0)) + " bytes)";
      }
      std::cout << line << "\n";
      // serve stores null here when the body did not parse as JSON; the body is then printed as
      // text.
      if (!rec["json"].is_null()) {
        std::cout << rec["json"].dump(2, ' ', false, json::error_handler_t::replace) << "\n";
      } else if (!rec.value("body", "").empty()) {
        std::cout << rec.value("body", "") << "\n";
      }
      std::cout.flush();
    }
    // Moved last, since everything above still reads rec.
    records.push_back(std::move(rec));
  }

  // The control endpoints under /_standin/; true when the request was one of them.
  bool control(const bhttp::request<bhttp::string_body>& req, const std::string& path,
               bhttp::response<bhttp::string_body>* res) {
    // Returns before touching the response, so serve can go on to use it for an ordinary answer.
    if (path.rfind("/_standin/", 0) != 0) {
      return false;
    }
    res->set(bhttp::field::content_type, "application/json");
    std::lock_guard lock(mu);
    if (path == "/_standin/requests" && req.method() == bhttp::verb::get) {
      res->body() = dumpSafe(json(records));
    } else if (path == "/_standin/requests" && req.method() == bhttp::verb::delete_) {
      // seq is not reset, so numbering goes on after the list is emptied.
      records.clear();
      res->body() = "{}";
    } else if (path == "/_standin/rules" && req.method() == bhttp::verb::post) {
      // Parsing without exceptions gives a discarded value for bad JSON. It is not an array, so it
      // is wrapped as a single item, and FromJson refuses it for not being an object.
      json j = json::parse(req.body(), nullptr, false);
      // Collected apart from the live list, so one bad rule in an array leaves the rules as they
      // were.
      std::vector<Rule> added;
      std::string error;
      for (const auto& item : j.is_array() ? j : json::array({j})) {
        auto r = Rule::FromJson(item, &error);
        if (!r) {
          res->result(bhttp::status::bad_request);
          res->body() = json{{"error", error}}.dump();
          res->prepare_payload();
          return true;
        }
        added.push_back(std::move(*r));
      }
      // The newest rules come first, so a test can override what an earlier one set.
      rules.insert(rules.begin(), added.begin(), added.end());
      res->body() = "{}";
    } else if (path == "/_standin/rules" && req.method() == bhttp::verb::delete_) {
      // "?path=P" removes only the rules for P, so that faults scripted for one client can end
      // while another's go on.
      const std::string target(req.target());
      if (size_t q = target.find("?path="); q != std::string::npos) {
        const std::string only = target.substr(q + 6);
        std::erase_if(rules, [&](const Rule& r) { return r.path == only; });
      } else {
        rules.clear();
      }
      res->body() = "{}";
    } else {
      res->result(bhttp::status::not_found);
      res->body() = "{}";
    }
    res->prepare_payload();
    return true;
  }

  // Reads and discards until a read fails, normally because the client closed. It blocks, which
  // holds up this connection's thread alone.
  template <class Stream>
  void waitForClose(Stream& stream) {
    char buf[1024];
    beast::error_code ec;
    while (!ec) {
      stream.read_some(asio::buffer(buf), ec);
    }
  }

  // One byte of body at a time until the client leaves.
  template <class Stream>
  void trickle(Stream& stream, int every_ms) {
    beast::error_code ec;
    while (!ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
      // Once the client is gone a write fails, and that ends the loop.
      asio::write(stream, asio::buffer("x", 1), ec);
    }
  }

  // A zero linger time makes the close send RST, whatever was still unread or unsent.
  template <class Stream>
  void resetConnection(Stream& stream) {
    beast::error_code ec;
    // Under TLS the lowest layer is the TCP socket itself, so closing it sends no TLS shutdown
    // first.
    auto& socket = beast::get_lowest_layer(stream);
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  }

  // Handles one connection's requests in turn until reading or writing fails, keep-alive ends, or
  // a rule breaks the exchange off. Stream is a bare socket or a TLS stream; the same code serves
  // both.
  template <class Stream>
  void serve(Stream& stream, bool tls, const std::string& remote) {
    // Kept across requests: a read may already have taken in the start of the next one, which the
    // next parser then finds here.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // 64 << 20 is 67108864 bytes, or 64 MiB. A larger body makes the read fail, and the
      // connection ends without a record.
      parser.body_limit(64 << 20);
      beast::error_code ec;
      bhttp::read(stream, buffer, parser, ec);
      if (ec) {
        return;
      }
      auto& req = parser.get();
      std::string target(req.target());
      // "/a?b=1" gives the path "/a" and the query "b=1"; without a question mark substr takes the
      // whole target.
      std::string path = target.substr(0, target.find('?'));
      std::string query = target.size() > path.size() ? target.substr(path.size() + 1) : "";

      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      // Tested before anything is recorded or matched, so control requests stay out of the list
      // and no rule can catch them.
      if (control(req, path, &res)) {
        bhttp::write(stream, res, ec);
        if (ec || !req.keep_alive()) {
          return;
        }
        continue;
      }

      json rec;
      rec["time"] = nowText();
      rec["remote"] = remote;
      rec["tls"] = tls;
      rec["method"] = std::string(req.method_string());
      rec["target"] = target;
      rec["path"] = path;
      rec["query"] = query;
      json headers = json::array();
      for (const auto& f : req) {
        headers.push_back({std::string(f.name_string()), std::string(f.value())});
      }
      rec["headers"] = headers;
      std::string encoding(req[bhttp::field::content_encoding]);
      rec["content_encoding"] = encoding;
      // The size as received, before any inflating.
      rec["raw_length"] = req.body().size();
      std::string body = req.body();
      if (encoding == "gzip") {
        // Far above any body the agent sends; the limit only keeps a broken client in check.
        Result<std::string> plain = core::gzip::Gunzip(req.body(), 64 << 20);
        // A body that does not inflate is recorded as empty together with the error, and the
        // request is still answered.
        body = plain.value_or("");
        if (!plain) {
          rec["error"] = plain.error().message();
        }
      }
      rec["body"] = body;
      json parsed = json::parse(body, nullptr, false);
      // A discarded parse result becomes null, the value record tests for.
      rec["json"] = parsed.is_discarded() ? json() : parsed;

      // The service's endpoint has its own path (/api); rules and resources are matched below it.
      std::string route = path.rfind("/api/", 0) == 0 ? path.substr(4) : path;
      Answer answer = decide(std::string(req.method_string()), route);
      const Rule& rule = answer.rule;
      // A hanging rule never sends a status, so 0 is recorded.
      rec["status"] = rule.hang ? 0 : rule.status;
      rec["scripted"] = answer.scripted;
      // Recorded before the delay and the answer, so a client that has its response already finds
      // the request in the list, and a hanging request appears there too.
      record(rec);

      if (rule.delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms));
      }
      if (rule.hang) {
        waitForClose(stream);
        return;
      }
      res.result(static_cast<unsigned>(rule.status));
      for (const auto& [name, value] : rule.headers) {
        res.set(name, value);
      }
      // Set after the rule's own headers, so it replaces a Location given among them.
      if (!rule.redirect.empty()) {
        res.set(bhttp::field::location, rule.redirect);
      }
      std::string out_body = rule.body;
      if (rule.gzip) {
        std::string zipped;
        if (core::gzip::Gzip(out_body, &zipped)) {
          out_body = std::move(zipped);
        }
        res.set(bhttp::field::content_encoding, "gzip");
      }
      if (rule.endless_body) {
        // Written by hand, because the library would compute the true length. A 5-byte body is
        // announced as 1000005 bytes, so the client keeps waiting for the rest.
        std::string head = "HTTP/1.1 " + std::to_string(rule.status) +
                           " OK\r\nContent-Length: " + std::to_string(out_body.size() + 1000000) +
                           "\r\n\r\n" + out_body;
        asio::write(stream, asio::buffer(head), ec);
        // The order decides between combined faults: reset comes before trickle, and without
        // either the connection just stays open and silent.
        if (rule.reset) {
          resetConnection(stream);
          return;
        }
        if (rule.trickle_ms > 0) {
          trickle(stream, rule.trickle_ms);
          return;
        }
        waitForClose(stream);
        return;
      }
      if (rule.until_close) {
        // Also written by hand, with no Content-Length added, so the end of the connection marks
        // the end of the body. The headers set on res above are copied in.
        std::string head = "HTTP/1.1 " + std::to_string(rule.status) + " " +
                           std::string(bhttp::obsolete_reason(res.result())) +
                           "\r\nConnection: close\r\n";
        for (const auto& field : res) {
          head += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
        }
        head += "\r\n" + out_body;
        asio::write(stream, asio::buffer(head), ec);
        // Past the TLS layer, so no close_notify goes out: the shutdown that follows finds the
        // socket closed.
        beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      res.body() = out_body;
      res.keep_alive(req.keep_alive() && !rule.close);
      // Computes Content-Length from the body, so it has to follow the assignment of res.body().
      res.prepare_payload();
      bhttp::write(stream, res, ec);
      if (ec || !res.keep_alive()) {
        return;
      }
    }
  }

  // Owns the socket for the life of the thread. An empty ssl means plain HTTP, and serve then
  // works on the socket directly.
  void connection(tcp::socket socket) {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    // The client may already be gone, in which case the address stays empty and the connection is
    // still tried.
    std::string remote = ec ? "" : ep.address().to_string() + ":" + std::to_string(ep.port());
    if (!ssl) {
      serve(socket, false, remote);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
    stream.handshake(asio::ssl::stream_base::server, ec);
    // A failed handshake is printed unless quiet is set, but it adds no record, as no request was
    // read.
    if (ec) {
      if (!options.quiet) {
        std::cout << "[standin] " << nowText() << " TLS handshake with " << remote
                  << " failed: " << ec.message() << "\n";
        std::cout.flush();
      }
      return;
    }
    serve(stream, true, remote);
    // Sends the TLS close_notify where the socket still allows it; an error here no longer
    // matters.
    stream.shutdown(ec);
  }
};

// Just stores the options. Files are read in Run, which can report a failure as text.
Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

// Defined here because destroying impl_ needs the complete Impl, which exists only in this file.
Server::~Server() = default;

// Returns solely when startup fails, with the reason as text; once the accept loop is entered it
// does not come back.
std::string Server::Run() {
  Impl& s = *impl_;
  const Options& o = s.options;
  if (!o.rules_file.empty()) {
    json j = json::parse(readFile(o.rules_file), nullptr, false);
    // Only an array is accepted here, while the control endpoint also takes a single rule.
    if (!j.is_array()) {
      return "rules file " + o.rules_file + ": not a JSON array";
    }
    for (const auto& item : j) {
      std::string error;
      auto r = Rule::FromJson(item, &error);
      if (!r) {
        return "rules file " + o.rules_file + ": " + error;
      }
      s.rules.push_back(std::move(*r));
    }
  }
  if (!o.config_file.empty()) {
    s.config = json::parse(readFile(o.config_file), nullptr, false);
    if (!s.config.is_object()) {
      return "config file " + o.config_file + ": not a JSON object";
    }
  }
  if (!o.record_file.empty()) {
    // Opened for appending, so records of earlier runs stay in the file.
    s.record_out.open(o.record_file, std::ios::app);
    if (!s.record_out) {
      return "cannot write " + o.record_file;
    }
  }
  if (o.tls) {
    std::string cert_pem;
    std::string key_pem;
    if (!o.cert_file.empty()) {
      cert_pem = readFile(o.cert_file);
      key_pem = readFile(o.key_file);
    } else {
      // A throwaway identity for localhost and 127.0.0.1 that clients trust through
      // write_cert_file.
      certs::Identity identity = certs::MakeSelfSignedServer(
          "qb-api-standin", {"localhost"}, {"127.0.0.1"}, std::chrono::hours(7 * 24));
      cert_pem = std::move(identity.cert_pem);
      key_pem = std::move(identity.key_pem);
    }
    // Written before the port file, so a client that waits for the port finds the certificate in
    // place. The key is not written.
    if (!o.write_cert_file.empty()) {
      std::ofstream(o.write_cert_file) << cert_pem;
    }
    s.ssl.emplace(asio::ssl::context::tls_server);
    beast::error_code ec;
    s.ssl->use_certificate_chain(asio::buffer(cert_pem), ec);
    // The key is loaded only if the chain was accepted, so the single check below reports
    // whichever failed first.
    if (!ec) {
      s.ssl->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
    }
    if (ec) {
      return "certificate or key: " + ec.message();
    }
  }

  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:8443"
  // splits into "[::1]" and "8443", and the brackets are stripped below.
  size_t colon = o.listen.rfind(':');
  if (colon == std::string::npos) {
    return "listen address " + o.listen + ": missing port";
  }
  std::string host = o.listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') {
    host = host.substr(1, host.size() - 2);
  }
  asio::io_context io;
  beast::error_code ec;
  // Takes literal addresses only, so a name such as "localhost" is refused.
  auto address = asio::ip::make_address(host, ec);
  if (ec) {
    return "listen address " + o.listen + ": " + ec.message();
  }
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(address, static_cast<uint16_t>(std::stoi(o.listen.substr(colon + 1))));
  acceptor.open(ep.protocol(), ec);
  if (!ec) {
    // Lets a restarted server bind a port on which old connections still linger.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(ep, ec);
  }
  if (!ec) {
    acceptor.listen(64, ec);
  }
  if (ec) {
    return "listen " + o.listen + ": " + ec.message();
  }
  // With port 0 the kernel has chosen by now, so the real number is read back for the message and
  // the port file.
  uint16_t port = acceptor.local_endpoint().port();
  std::cout << "qb-api-standin listening on " << (o.tls ? "https" : "http") << "://" << host << ":"
            << port << "\n";
  std::cout.flush();
  if (!o.port_file.empty()) {
    // Written whole under another name and renamed, so a reader never sees half a number.
    std::string tmp = o.port_file + ".tmp";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the rename.
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), o.port_file.c_str());
  }
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      continue;
    }
    // The thread holds a reference to Impl, which stays valid because Run never leaves this loop.
    // The lambda is mutable so that the socket can be moved out of it.
    std::thread([&s, sock = std::move(socket)]() mutable {
      s.connection(std::move(sock));
    }).detach();
  }
}

}  // namespace qb::tools::standin
