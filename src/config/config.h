#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/option_set.h"
#include "config/ssm_client.h"
#include "core/base/result.h"

namespace qb::config {

// A program version; its text is shown as it is.
class Version {
 public:
  Version() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): `cfg.Version = "1.8.283"` reads plainly.
  Version(std::string text) : text_(std::move(text)) {}
  // NOLINTNEXTLINE(google-explicit-constructor): as the string form above
  Version(const char* text) : text_(text) {}
  const std::string& String() const { return text_; }

 private:
  std::string text_;
};

// One option's state as reported to others: its value as text, the source that set it
// ("cmdline", "args", "environ", "cfgfile", "awsps" or the program's own name such as "api";
// empty when none did) and whether its value is a secret.
struct CurrentOption {
  std::string Value;
  std::string Source;
  bool Sensitive = false;
};

using CurrentOptions = std::map<std::string, std::shared_ptr<CurrentOption>>;

// Which options a listing includes.
enum class Listing { kPublic, kWithHidden };
enum class JsonLayout { kCompact, kIndented };

// The registry of a program's options and identity. The agent keeps one (Registry()); tests
// build their own. Usage: preset the identity fields and seams, Init, register options on
// Options(), Hide/MarkSensitive/MarkRedactedURL, then Parse once. Later sources may be added
// with SetMultipleWithSource; CurrentConfig reports the outcome. Everything runs on the start-up
// flow before any task starts, so there is no lock. Failures come back as errors; the generic
// switches (version, build-version, help, h, help-json) print and end the process through Exit.
class Config {
 public:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Identity and the storage of two generic options, preset before the first Init. What
  // ConfigFile and ParameterStorePrefix hold then becomes their options' defaults.
  std::string Name;
  config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;            // comma-separated file paths
  std::string EnvPrefix;             // must not contain "="
  std::string ParameterStorePrefix;  // comma-separated Parameter Store paths
  std::string BuildVersion;

  // Seams the program sets (and tests replace).
  // The arguments after the program name; Parse() reads them as source "cmdline".
  std::vector<std::string> ProcessArgs;
  // "NAME=value" entries; by default the process environment.
  std::function<std::vector<std::string>()> Environ;
  // Where listings and the version texts go; by default standard output.
  std::function<void(std::string_view text)> Stdout;
  // Ends the process after a generic switch has printed; by default flushes standard output
  // and exits with the code. If it returns (a test's stand-in), Parse returns success at once.
  std::function<void(int code)> Exit;
  // Makes the Parameter Store client when a path list is set. Without one, Parse fails with
  // "Failed to create ssm client".
  SsmClientFactory NewSsmClient;
  // Boolean options of the program that, like help and help-json, make it print a listing and
  // exit as soon as Parse returns (the agent's help-secret and license). While a listing is
  // asked for, a Parameter Store that cannot be read leaves its values out of it instead of
  // failing Parse: the listing is how an operator finds out what to fix.
  std::vector<std::string> ListingSwitches;
  // Receives the lines that say why the Parameter Store was left out, or why its client could
  // not be made. By default they go to standard error.
  std::function<void(const std::string& text)> Warn;

  // Creates the option set with the generic options on the first call; every call empties the
  // bundle expansions and the record of sources. Safe to call any number of times.
  void Init();
  // The option set the program registers its own options on; Init must have run.
  OptionSet& Options();

  template <class... Names>
  void Hide(const Names&... names) {
    (hidden_.emplace_back(names), ...);
  }
  template <class... Names>
  void MarkSensitive(const Names&... names) {
    (sensitive_.emplace(names), ...);
  }
  // Options holding a URL that may carry a password: the text listing shows the password as
  // "xxxxx". CurrentConfig still reports the real value.
  template <class... Names>
  void MarkRedactedURL(const Names&... names) {
    (redacted_urls_.emplace(names), ...);
  }

  // Fills the options from, highest precedence first: ProcessArgs (source "cmdline"), the
  // environment, the configuration files of ConfigFile in order, the Parameter Store paths of
  // ParameterStorePrefix in order. Each source only sets options no higher source has set.
  Status Parse();
  // The same with args in place of ProcessArgs, recorded as source "args".
  Status Parse(const std::vector<std::string>& args);

  // Applies a program-supplied map (such as the configuration fetched from the API) as the
  // lowest source: only options nothing set yet; unknown names and rejected values are dropped.
  void SetMultipleWithSource(std::string_view source,
                             const std::map<std::string, std::string>& values);

  CurrentOptions CurrentConfig() const;

  // Listings on Stdout; both call Init first.
  void Usage(Listing listing);
  void UsageJSON(Listing listing, JsonLayout layout);
  // The JSON form of the registry: every option, each with its scope.
  Result<std::string> MarshalJSON();

  // What Parse recorded, for tests: the names Hide was given (in order, repeats included) and
  // each source's bundle expansions from the dry run.
  const std::vector<std::string>& HiddenForTest() const { return hidden_; }
  const std::map<std::string, std::map<std::string, std::string>>& BundlesForTest() const {
    return bundles_;
  }

 private:
  Status parse(std::string_view source, const std::vector<std::string>& args);
  // The dry run: runs the argument list, the environment and the files once to learn which
  // bundles each of them chooses, then puts back the marks, the file list and the sources.
  Status collectBundleHits(std::string_view source, const std::vector<std::string>& args);
  // Assigns each value whose option carries no set mark and records source for it; returns the
  // last rejection, after trying every value.
  Status setMultiple(std::string_view source, const std::map<std::string, std::string>& values);
  // Each marked option's name and text, and the marked names whose text differs from before.
  std::map<std::string, std::string> flattenFlagset() const;
  std::vector<std::string> changedOpts(const std::map<std::string, std::string>& before) const;
  // The JSON listing, compact, ending in a newline.
  Result<std::string> marshal(Listing listing);
  // The lowest source: reads the Parameter Store paths and applies them as "awsps". While a
  // listing is asked for, a store that cannot be made or read is left out with a warning.
  Status applyParameterStore();
  Status newSsmClient();
  bool listingAsked() const;
  std::map<std::string, std::string> bundleHits(std::string_view source) const;
  void print(const std::string& text);

  std::unique_ptr<OptionSet> options_;
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::set<std::string, std::less<>> redacted_urls_;
  std::map<std::string, std::map<std::string, std::string>> bundles_;
  std::map<std::string, std::string> sources_;
  std::unique_ptr<SsmClient> ssm_client_;
  // The generic switches; help and h share one.
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;
};

// One option of the JSON listing: an object of "name", "description", "default" and, with
// addScope, "scope" ("hidden" or "public").
struct flagSpec {  // NOLINT(readability-identifier-naming): the name the system uses
  const Option* option = nullptr;
  bool hidden = false;
  bool addScope = false;
  // The object followed by a newline, like every JSON text we write.
  Result<std::string> MarshalJSON() const;
};

// Whether the named option carries a set mark.
bool flagWasSet(const OptionSet& set, std::string_view name);

// The process's one registry.
Config& Registry();

}  // namespace qb::config
