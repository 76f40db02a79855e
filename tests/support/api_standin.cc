#include "support/api_standin.h"

#include <signal.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/wait.h"

namespace qb::testing {

using namespace std::chrono_literals;

ApiStandin::ApiStandin(Options options) : plain_(options.plain) {
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // child starts.
  std::ofstream(dir_ / "rules.json") << options.rules;
  std::vector<std::string> argv = {BuiltBinary("tools/api-standin/qb-api-standin"),
                                   "--port-file",
                                   dir_ / "port",
                                   "--record",
                                   dir_ / "requests.jsonl",
                                   "--rules",
                                   dir_ / "rules.json",
                                   "--write-cert",
                                   dir_ / "cert.pem",
                                   "--quiet"};
  if (!options.config.empty()) {
    std::ofstream(dir_ / "config.json") << options.config;
    argv.insert(argv.end(), {"--config", dir_ / "config.json"});
  }
  if (options.plain) {
    argv.emplace_back("--plain");
  }
  if (!options.cert_file.empty()) {
    argv.insert(argv.end(), {"--cert", options.cert_file, "--key", options.key_file});
  }
  child_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, dir_ / "out.txt",
                                          dir_ / "out.txt");
  // Also ends when the child dies, so a failed start does not use up the whole 10 s.
  WaitFor([&] { return !child_->Running() || !ReadWholeFile(dir_ / "port").empty(); }, 10s);
  std::string port = ReadWholeFile(dir_ / "port");
  // With no port published, port_ stays 0 and Up() reports false.
  if (!port.empty()) {
    port_ = static_cast<uint16_t>(std::stoi(port));
  }
}

ApiStandin::~ApiStandin() {
  if (child_->Running()) {
    child_->Signal(SIGTERM);
    // Tests whether an exit code exists, not its value: any exit within 5 s avoids the SIGKILL.
    if (!child_->WaitExit(5s)) {
      child_->Signal(SIGKILL);
      child_->WaitExit(5s);
    }
  }
}

std::string ApiStandin::BaseUri() const {
  return std::string(plain_ ? "http" : "https") + "://localhost:" + std::to_string(port_);
}

std::string ApiStandin::CertPem() const { return ReadWholeFile(CertFile()); }

std::vector<nlohmann::json> ApiStandin::Requests() const {
  std::vector<nlohmann::json> out;
  std::string text = ReadWholeFile(dir_ / "requests.jsonl");
  // The stand-in may be writing a line as we read (a large body goes out in pieces): only whole
  // lines count.
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  // For a record of "{}\n{" the last newline is at 2, so the erase from 3 left "{}\n"; text
  // without a newline was dropped whole.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      // With exceptions off, a malformed line becomes a discarded value that still counts as a
      // request.
      out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
  }
  return out;
}

bool ApiStandin::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  return WaitFor([&] { return Requests().size() >= n; }, limit);
}

std::string ApiStandin::Output() const { return ReadWholeFile(dir_ / "out.txt"); }

std::string RecordedHeader(const nlohmann::json& request, const std::string& name) {
  auto lower = [](std::string s) {
    for (char& c : s) {
      // tolower is undefined for negative values, which a plain char can hold, hence the cast.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
  };
  for (const auto& h : request.value("headers", nlohmann::json::array())) {
    if (lower(h[0].get<std::string>()) == lower(name)) {
      return h[1].get<std::string>();
    }
  }
  return "";
}

}  // namespace qb::testing
