// qb-api-standin: a stand-in for the service's API, for tests and demos. See --help.

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "api-standin/standin.h"

namespace {

// Goes to standard output for --help and to standard error after an unknown option. It is a raw
// string, so its quotes and line breaks are printed as they stand here.
constexpr std::string_view kUsage = R"(usage: qb-api-standin [options]

Serves the agent's API resources over HTTPS on loopback: check-ins, events, configuration fetch
and report, profile uploads. Request bodies are inflated from gzip and shown as JSON.

  --listen HOST:PORT    where to listen (default 127.0.0.1:0, a port the kernel picks)
  --plain               HTTP instead of HTTPS
  --cert FILE --key FILE  the server's PEM certificate chain and key; without them a
                        self-signed certificate for localhost and 127.0.0.1 is made
  --write-cert FILE     write the certificate in use there, for clients to trust
  --port-file FILE      write the port there once listening
  --record FILE         append each request there as one JSON line
  --rules FILE          a JSON array of rules, first match wins:
                          {"method": "POST", "path": "/v2/events", "status": 503,
                           "body": "text" | "body_json": {...}, "headers": {"X": "y"},
                           "delay_ms": 2000, "hang": true, "endless_body": true,
                           "redirect": "https://elsewhere/", "gzip": true, "close": true,
                           "until_close": true, "trickle_ms": 500, "reset": true,
                           "times": 1}
                        until_close: the body runs to the end of the connection, which is
                        closed without a TLS close_notify
                        endless_body with trickle_ms: one more byte of body every
                        trickle_ms, for ever; with reset: the connection is reset (RST)
                        after the headers and body
                        a path ending in "*" matches every path it begins; paths are
                        matched without a leading /api
  --config FILE         a JSON object of texts: the answer to the configuration fetch
  --quiet               no line per request on standard output

Control endpoints (not recorded): GET /_standin/requests (the requests so far, as a JSON array),
DELETE /_standin/requests, POST /_standin/rules (a rule or an array; they go before the
others), DELETE /_standin/rules (all of them, or with ?path=P those for the path P).
)";

}  // namespace

// Turns the command line into Options and hands them to a Server. The exit status is 2 for a wrong
// command line, 1 when Run comes back, and 0 for --help.
int main(int argc, char** argv) {
  // An option that is not given leaves its field at the default set in Options; one given twice
  // keeps the later value.
  qb::tools::standin::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves i past the value, so the loop does not read it as an option. The value itself is not
    // examined: "--cert --key" makes "--key" the name of the certificate file. With nothing left
    // to take, the program ends here with status 2.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::cerr << "qb-api-standin: " << a << " needs a value\n";
        std::exit(2);
      }
      *out = argv[++i];
    };
    if (a == "--listen") {
      value(&o.listen);
    } else if (a == "--plain") {
      o.tls = false;
    } else if (a == "--cert") {
      value(&o.cert_file);
    } else if (a == "--key") {
      value(&o.key_file);
    } else if (a == "--write-cert") {
      value(&o.write_cert_file);
    } else if (a == "--port-file") {
      value(&o.port_file);
    } else if (a == "--record") {
      value(&o.record_file);
    } else if (a == "--rules") {
      value(&o.rules_file);
    } else if (a == "--config") {
      value(&o.config_file);
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--help" || a == "-h") {
      // Options are handled in order, so an unknown one before --help ends the program first.
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "qb-api-standin: unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }
  // The two tests differ when exactly one file is named. With neither, Run makes a certificate of
  // its own; with both, it loads them.
  if (o.cert_file.empty() != o.key_file.empty()) {
    std::cerr << "qb-api-standin: --cert and --key go together\n";
    return 2;
  }
  qb::tools::standin::Server server(o);
  // Run blocks while it serves and returns only the text of a startup failure, so what follows is
  // the error path.
  std::string error = server.Run();
  std::cerr << "qb-api-standin: " << error << "\n";
  return 1;
}
