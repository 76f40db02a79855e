// Feeds one input to the registry's three readers of outside text: the command-line parser, the
// environment normaliser and the JSON configuration reader, then renders every listing so that
// whatever values got in are also quoted and encoded. Input layout: command-line arguments, a
// NUL byte, environment entries, a NUL byte, JSON text; arguments and entries are one per line.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/sources.h"
#include "config/ssm_client.h"

namespace {

using qb::config::Config;
using qb::config::GetParametersByPathInput;
using qb::config::GetParametersByPathOutput;
using qb::config::SsmClient;
using qb::config::SsmParameter;

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool mentionsConfigFile(const std::vector<std::string>& lines) {
  for (std::string line : lines) {
    for (char& c : line) {
      c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (line.find("config") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Answers every path with the environment entries as parameters under it, on two pages.
class EchoStore : public SsmClient {
 public:
  explicit EchoStore(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  qb::Result<std::optional<GetParametersByPathOutput>> GetParametersByPath(
      const GetParametersByPathInput& in) override {
    GetParametersByPathOutput out;
    for (const std::string& e : entries_) {
      const size_t eq = e.find('=');
      out.parameters.push_back(SsmParameter{in.path + e.substr(0, eq), e.substr(eq + 1)});
    }
    out.parameters.push_back(std::nullopt);
    if (!in.next_token) {
      out.next_token = "page-2";
    }
    return std::optional<GetParametersByPathOutput>(std::move(out));
  }

 private:
  std::vector<std::string> entries_;
};

struct Harness {
  explicit Harness(const std::vector<std::string>& env) {
    cfg.Name = "fuzz";
    cfg.Version = "0.0.1";
    cfg.EnvPrefix = "QB";
    cfg.Environ = [env] { return env; };
    cfg.Stdout = [this](std::string_view printed) { out << printed; };
    cfg.Exit = [](int) {};
    cfg.NewSsmClient = [env]() -> qb::Result<std::unique_ptr<SsmClient>> {
      return std::unique_ptr<SsmClient>(std::make_unique<EchoStore>(env));
    };
    cfg.Init();
    qb::config::OptionSet& o = cfg.Options();
    o.StringVar(&text, "text", "d\xc3\xa9", "a text");
    o.StringVar(&proxy, "proxy-uri", "", "a URL");
    o.BoolVar(&flag, "flag", true, "a switch");
    o.IntVar(&word, "word", -1, "a machine-word integer");
    o.Int64Var(&wide, "wide", 1, "a 64-bit integer");
    o.Uint64Var(&unsigned_value, "uint", 2, "an unsigned integer");
    o.StringSliceVar(&list, "list", {"a", "b"}, "a list");
    o.BundleVar(&preset, "preset", "a bundle");
    cfg.Hide("flag");
    cfg.MarkSensitive("text");
    cfg.MarkRedactedURL("proxy-uri");
  }

  Config cfg;
  std::ostringstream out;
  std::string text, proxy;
  bool flag = false;
  int64_t word = 0, wide = 0;
  uint64_t unsigned_value = 0;
  qb::config::StringSlice list;
  qb::config::bundle preset{{
      {"fast", {"word=1", "flag", "list=x,y", "text=a=b"}},
      {"broken", {"uint=-1", "nope", "=", ""}},
      {"empty", {}},
  }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\0');
  const std::string_view args_text = input.substr(0, first);
  std::string_view env_text;
  std::string_view json_text;
  if (first != std::string_view::npos) {
    const std::string_view rest = input.substr(first + 1);
    const size_t second = rest.find('\0');
    env_text = rest.substr(0, second);
    json_text = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
  }
  const std::vector<std::string> args = splitLines(args_text);
  const std::vector<std::string> env = splitLines(env_text);

  {
    Harness r(env);
    (void)r.cfg.Options().parseArgs(args);
    r.cfg.SetMultipleWithSource("environ", qb::config::Normalize(r.cfg.EnvPrefix, env));
    std::map<std::string, std::string> sources;
    (void)qb::config::readJsonBuffer(json_text, r.cfg.Options(), &sources);
    (void)qb::config::readJsonBuffer(input, r.cfg.Options(), &sources);
    r.cfg.SetMultipleWithSource("api", qb::config::Normalize(r.cfg.EnvPrefix, env));
    (void)r.cfg.CurrentConfig();
    r.cfg.Usage(qb::config::Listing::kWithHidden);
    r.cfg.UsageJSON(qb::config::Listing::kPublic, qb::config::JsonLayout::kIndented);
    (void)r.cfg.MarshalJSON();
  }
  // The whole parse, except where the input could name files to read: a fuzzer must not open
  // whatever paths it invents (a device can block or never end).
  if (!mentionsConfigFile(args) && !mentionsConfigFile(env)) {
    Harness r(env);
    (void)r.cfg.Parse(args);
    r.cfg.SetMultipleWithSource("api", qb::config::Normalize(r.cfg.EnvPrefix, env));
    (void)r.cfg.CurrentConfig();
  }
  return 0;
}
