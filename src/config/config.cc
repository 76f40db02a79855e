#include "config/config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "config/sources.h"
#include "core/base/check.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): not declared by every libc

namespace qb::config {
namespace {

std::vector<std::string> processEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  return out;
}

void exitProcess(int code) {
  std::fflush(stdout);
  std::exit(code);
}

// Every piece between commas, empty ones included: a list such as "a,,b" names an empty path,
// which then fails (or is skipped) like any other path that cannot be read.
std::vector<std::string> splitComma(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(list.substr(start));
      return out;
    }
    out.emplace_back(list.substr(start, comma - start));
    start = comma + 1;
  }
}

void warnOnStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Config::Config()
    : Environ(processEnviron), Stdout(writeStdout), Exit(exitProcess), Warn(warnOnStderr) {}

Config::~Config() = default;

void Config::Init() {
  if (!options_) {
    options_ = std::make_unique<OptionSet>(Name);
    options_->StringVar(&ConfigFile, "config-file", ConfigFile,
                        "Read configuration from this array of files");
    options_->StringVar(&ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
                        "Parameter store prefixes comma separated");
    options_->BoolVar(&version_, "version", false, "Show version and exit");
    options_->BoolVar(&build_version_, "build-version", false, "Show build version and exit");
    options_->BoolVar(&help_, "help", false, "Show this usage message");
    options_->BoolVar(&help_, "h", false, "Show this usage message");
    options_->BoolVar(&help_json_, "help-json", false, "Show this usage message as JSON");
    Hide("h", "build-version");
  }
  bundles_.clear();
  sources_.clear();
}

OptionSet& Config::Options() {
  QB_CHECK(options_ != nullptr);
  return *options_;
}

Status Config::Parse() { return parse("cmdline", ProcessArgs); }

Status Config::Parse(const std::vector<std::string>& args) { return parse("args", args); }

Status Config::parse(std::string_view source, const std::vector<std::string>& args) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return Fail("invalid character in environment prefix: '='");
  }
  if (Status st = collectBundleHits(source, args); !st) {
    return st;
  }
  // The path list as the dry run last assigned it: the Parameter Store is consulted only after
  // the other sources, but a client that cannot be made should fail before anything is set.
  // A run that only prints its version or a listing makes the client when it reads the store,
  // if it gets that far, so that the store's failures cannot stop it (the dry run has left the
  // switches' values from every source).
  if (!ParameterStorePrefix.empty() && !version_ && !build_version_ && !listingAsked()) {
    if (Status st = newSsmClient(); !st) {
      return st;
    }
  }
  // A bundle chosen on the command line goes first, so explicit options then override it.
  if (Status st = setMultiple("cmdline", bundleHits("cmdline")); !st) {
    return st;
  }
  if (Status st = setMultiple("args", bundleHits("args")); !st) {
    return st;
  }
  const std::map<std::string, std::string> before = flattenFlagset();
  if (Status st = options_->parseArgs(args); !st) {
    return st;
  }
  for (const std::string& name : changedOpts(before)) {
    sources_[name] = std::string(source);
  }

  // The dry run may already have assigned these switches from a file or the environment; only
  // the argument list (or a bundle it chose) may trigger them here, hence the marks.
  if (version_ && flagWasSet(*options_, "version")) {
    print(Name + " version " + Version.String() + "\n");
    Exit(0);
    return Ok();
  }
  if (build_version_ && flagWasSet(*options_, "build-version")) {
    print(BuildVersion + "\n");
    Exit(0);
    return Ok();
  }

  // Variables naming no option or carrying a rejected value are not worth failing over.
  (void)setMultiple("environ", Normalize(EnvPrefix, Environ()));
  if (Status st = setMultiple("environ", bundleHits("environ")); !st) {
    return st;
  }
  if (!ConfigFile.empty()) {
    for (const std::string& path : splitComma(ConfigFile)) {
      if (Status st = readFile(path, *options_, &sources_); !st) {
        return st;
      }
    }
  }
  if (Status st = setMultiple("cfgfile", bundleHits("cfgfile")); !st) {
    return st;
  }
  if (!ParameterStorePrefix.empty()) {
    if (Status st = applyParameterStore(); !st) {
      return st;
    }
  }

  if (help_json_) {
    UsageJSON(Listing::kPublic, JsonLayout::kCompact);
    Exit(0);
    return Ok();
  }
  if (help_) {
    Usage(Listing::kPublic);
    Exit(0);
    return Ok();
  }
  return Ok();
}

Status Config::applyParameterStore() {
  std::map<std::string, std::string> values;
  // A listing run reaches here without a client (see parse) and makes it now.
  Status st = ssm_client_ ? Ok() : newSsmClient();
  if (st) {
    st = readParameterStore(*ssm_client_, ParameterStorePrefix, &values);
  }
  if (!st) {
    if (!listingAsked()) {
      return st;
    }
    // What was read before the failure still shows; the line says what is missing and why.
    Warn("Parameter Store not read for the listing: " + st.error().message());
  }
  (void)setMultiple("awsps", values);
  return Ok();
}

Status Config::newSsmClient() {
  if (!NewSsmClient) {
    return Fail("Failed to create ssm client");
  }
  Result<std::unique_ptr<SsmClient>> client = NewSsmClient();
  if (!client || *client == nullptr) {
    // The error keeps the fixed text; the cause goes on a line of its own rather than nowhere.
    if (!client) {
      Warn("Failed to create ssm client: " + client.error().message());
    }
    return Fail("Failed to create ssm client");
  }
  ssm_client_ = std::move(*client);
  return Ok();
}

bool Config::listingAsked() const {
  if (help_ || help_json_) {
    return true;
  }
  for (const std::string& name : ListingSwitches) {
    const Option* option = options_->Lookup(name);
    if (option != nullptr && option->value->String() == "true") {
      return true;
    }
  }
  return false;
}

std::map<std::string, std::string> Config::bundleHits(std::string_view source) const {
  const auto it = bundles_.find(std::string(source));
  return it == bundles_.end() ? std::map<std::string, std::string>{} : it->second;
}

Status Config::collectBundleHits(std::string_view source, const std::vector<std::string>& args) {
  // Values assigned here stay (the real pass assigns every option again from its best source);
  // only the marks, the parse state, the file list and the record of sources are put back, so
  // that what survives is each bundle's choice.
  struct Restore {
    Config& c;
    OptionSet::State state;
    std::string config_file;
    std::map<std::string, std::string> sources;
    ~Restore() {
      c.options_->restore(state);
      c.ConfigFile = std::move(config_file);
      c.sources_ = std::move(sources);
    }
  } restore{*this, options_->snapshot(), ConfigFile, sources_};

  std::set<std::string, std::less<>> bundles_seen;
  // The expansions of the bundles chosen by the source just applied; a bundle is expanded from
  // the first source that chose it only. Clears the marks for the next source.
  auto hits = [&]() {
    std::map<std::string, std::string> result;
    options_->forEachSet([&](const Option& option) {
      bundle* b = option.value->AsBundle();
      if (b == nullptr || bundles_seen.contains(option.name)) {
        return;
      }
      bundles_seen.insert(option.name);
      for (auto& [name, value] : b->get()) {
        result[name] = value;
      }
    });
    options_->restore(restore.state);
    return result;
  };

  if (Status st = options_->parseArgs(args); !st) {
    return st;
  }
  bundles_[std::string(source)] = hits();
  (void)setMultiple("environ", Normalize(EnvPrefix, Environ()));
  bundles_["environ"] = hits();
  if (!ConfigFile.empty()) {
    for (const std::string& path : splitComma(ConfigFile)) {
      if (Status st = readFile(path, *options_, &sources_); !st) {
        return st;
      }
    }
    bundles_["cfgfile"] = hits();
  }
  return Ok();
}

Status Config::setMultiple(std::string_view source,
                           const std::map<std::string, std::string>& values) {
  if (values.empty()) {
    return Ok();
  }
  std::set<std::string, std::less<>> already_set;
  options_->forEachSet([&](const Option& option) { already_set.insert(option.name); });
  Status last = Ok();
  for (const auto& [name, text] : values) {
    if (already_set.contains(name)) {
      continue;
    }
    if (Status st = options_->Set(name, text); st) {
      sources_[name] = std::string(source);
    } else {
      last = std::move(st);
    }
  }
  return last;
}

void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& values) {
  // Not a full Init: that would forget the sources Parse recorded.
  if (!options_) {
    Init();
  }
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> expansion;
  for (const auto& [name, text] : values) {
    Option* option = options_->Lookup(name);
    if (option == nullptr) {
      continue;
    }
    bundle* b = option->value->AsBundle();
    if (b == nullptr) {
      plain[name] = text;
      continue;
    }
    // A bundle already chosen by any source, the dry run included, keeps its choice; the
    // choice made here is set on the value alone, without a mark or a source.
    if (b->isSet() || !b->Set(text)) {
      continue;
    }
    for (auto& [expanded_name, expanded_value] : b->get()) {
      expansion[expanded_name] = expanded_value;
    }
  }
  (void)setMultiple(source, plain);
  (void)setMultiple(source, expansion);
}

std::map<std::string, std::string> Config::flattenFlagset() const {
  std::map<std::string, std::string> out;
  options_->forEachSet([&](const Option& option) { out[option.name] = option.value->String(); });
  return out;
}

std::vector<std::string> Config::changedOpts(
    const std::map<std::string, std::string>& before) const {
  std::vector<std::string> out;
  for (const auto& [name, text] : flattenFlagset()) {
    const auto it = before.find(name);
    const std::string_view old_text = it == before.end() ? std::string_view() : it->second;
    if (text != old_text) {
      out.push_back(name);
    }
  }
  return out;
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!options_) {
    return out;
  }
  options_->forEachOption([&](const Option& option) {
    auto current = std::make_shared<CurrentOption>();
    current->Value = option.value->String();
    if (const auto it = sources_.find(option.name); it != sources_.end()) {
      current->Source = it->second;
    }
    current->Sensitive = sensitive_.contains(option.name);
    out.emplace(option.name, std::move(current));
  });
  return out;
}

void Config::print(const std::string& text) {
  // A listing that cannot be written has nowhere better to go; the exit follows regardless.
  Stdout(text);
}

bool flagWasSet(const OptionSet& set, std::string_view name) { return set.IsSet(name); }

Config& Registry() {
  // Never destroyed: the registry is read until the process ends, also from exit paths.
  static auto* registry = new Config();
  return *registry;
}

}  // namespace qb::config
