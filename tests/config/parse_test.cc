/*
 * Tests how a Config merges its sources and which source it reports for each option. Parse applies
 * the command line, the environment, the files in list order and the Parameter Store, in that
 * order of rank, and a source fills only options that no higher one has marked;
 * SetMultipleWithSource adds a program-supplied map below them all. Before the real pass, a dry
 * run over the first three finds out which bundles are chosen, and its traces are put back apart
 * from the values. Version switches act after the command line, help listings after the other
 * sources. Each Registry joins a Config, its fake surroundings and a temporary directory, to be
 * filled before Parse is called.
 */
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config_test_util.h"

namespace qb::config {
namespace {

using testing::FakeParameterStore;
using testing::Harness;
using testing::TempDir;
using Store = FakeParameterStore;

// A registry with text options a..g, an integer, a switch and a bundle, wired to test seams.
// Files and the Parameter Store are empty until a test fills them. Table-driven tests make a
// fresh one per case.
struct Registry {
  // The file list is set before Init and the options are registered after it. Both files are named
  // but not created, which works because a missing file is an error only when the user gave the
  // list.
  Registry() {
    h_.cfg.ConfigFile = (dir_ / "first.conf") + "," + (dir_ / "second.conf");
    h_.cfg.Init();
    OptionSet& o = h_.cfg.Options();
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) {
      // Taking the address of a map element is sound here: inserting further names into a std::map
      // does not move the existing strings.
      o.StringVar(&text_[name], name, "", "a text");
    }
    o.IntVar(&log_level_, "log-level", 4, "an integer");
    o.Uint64Var(&host_id_, "host-id", 0, "an unsigned integer");
    o.BoolVar(&flag_, "flag", false, "a switch");
    o.BundleVar(&preset_, "preset", "a bundle");
    h_.cfg.MarkSensitive("g");
  }

  void WriteFirst(const std::string& json) { dir_.Write("first.conf", json); }
  void WriteSecond(const std::string& json) { dir_.Write("second.conf", json); }

  // Returns an empty text both for an option without a source and for an unknown name, so a
  // misspelt name in a test looks like an option nobody set.
  std::string Source(const std::string& name) const {
    const CurrentOptions current = h_.cfg.CurrentConfig();
    const auto it = current.find(name);
    return it == current.end() ? "" : it->second->Source;
  }

  Harness h_;
  TempDir dir_;
  std::map<std::string, std::string> text_;
  int64_t log_level_ = 0;
  uint64_t host_id_ = 0;
  bool flag_ = false;
  // Each choice serves a purpose: fast sets three options of different kinds (the bare flag means
  // true), other touches only b, bad holds a text the integer option rejects, and ver turns on a
  // version switch from inside a bundle.
  bundle preset_{{
      {"fast", {"log-level=1", "a=bundle", "flag"}},
      {"other", {"b=other"}},
      {"bad", {"log-level=zz"}},
      {"ver", {"version"}},
  }};
};

class ParseTest : public ::testing::Test, public Registry {};

// Each option from a to g is offered by a different set of sources, so each should end up with the
// highest one that offers it. For example, d is in the second file and in the store, and the file
// wins.
TEST_F(ParseTest, EachOptionTakesItsHighestSource) {
  // The list starts directly with an option: ProcessArgs carries no program name, and its first
  // element is parsed like the others.
  h_.cfg.ProcessArgs = {"--a=cmd"};
  h_.env = {"QB_A=env", "QB_B=env", "PATH=/bin"};
  WriteFirst(R"({"a": "file1", "b": "file1", "c": "file1"})");
  WriteSecond(R"({"a": "file2", "b": "file2", "c": "file2", "d": "file2"})");
  // Set directly before Parse, which marks the option as set; Parse then reads both paths, in list
  // order.
  ASSERT_TRUE(h_.cfg.Options().Set("parameter-store-prefix", "/p1,/p2"));
  // Scripted with a trailing slash although the option says /p1: the request path gets the slash
  // added, and the part of each parameter's name after it is the option name.
  h_.store.Script("/p1/", "",
                  Store::Page({Store::Param("/p1/a", "ssm1"), Store::Param("/p1/d", "ssm1"),
                               Store::Param("/p1/e", "ssm1")}));
  h_.store.Script("/p2/", "",
                  Store::Page({Store::Param("/p2/e", "ssm2"), Store::Param("/p2/f", "ssm2")}));

  ASSERT_TRUE(h_.cfg.Parse());
  // Called after Parse, so a and f are already taken and only g is filled. The unknown name is
  // dropped without an error.
  h_.cfg.SetMultipleWithSource("api", {{"a", "api"}, {"f", "api"}, {"g", "api"}, {"nope", "1"}});

  struct Want {
    std::string name, value, source;
  };
  const std::vector<Want> wants = {
      {"a", "cmd", "cmdline"},   {"b", "env", "environ"}, {"c", "file1", "cfgfile"},
      {"d", "file2", "cfgfile"}, {"e", "ssm1", "awsps"},  {"f", "ssm2", "awsps"},
      {"g", "api", "api"},       {"log-level", "4", ""},
  };
  // Sources are read from the current configuration and not from the storage, so this also checks
  // that the listing agrees with what was applied. log-level keeps its default 4 and reports no
  // source.
  const CurrentOptions current = h_.cfg.CurrentConfig();
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(current.at(w.name)->Value, w.value);
    EXPECT_EQ(current.at(w.name)->Source, w.source);
  }
  EXPECT_TRUE(current.at("g")->Sensitive);
  EXPECT_FALSE(current.at("a")->Sensitive);
  EXPECT_FALSE(current.contains("nope"));
  EXPECT_TRUE(h_.exit_codes.empty());
  EXPECT_TRUE(h_.out.str().empty());
}

TEST_F(ParseTest, RankingOfOneOption) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string file;  // empty: no file
    int64_t want;
    std::string source;
  };
  // A rejected variable overwrites the storage with the fall-back 0 but leaves no mark. A file can
  // then still set the option to 2; without a file the value stays 0, not the default 4, and has
  // no source. The file value may be a JSON string or a number.
  const std::vector<Case> cases = {
      {"command line first",
       {"--log-level=6"},
       {"QB_LOG_LEVEL=3"},
       R"({"log-level": "2"})",
       6,
       "args"},
      {"environment before files", {}, {"QB_LOG_LEVEL=3"}, R"({"log-level": 2})", 3, "environ"},
      {"rejected variable lets a file win",
       {},
       {"QB_LOG_LEVEL=x"},
       R"({"log-level": 2})",
       2,
       "cfgfile"},
      {"rejected variable leaves the fall-back", {}, {"QB_LOG_LEVEL=x"}, "", 0, ""},
      {"variable naming no option is ignored", {}, {"QB_NOPE=1"}, "", 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Options, marks and the temporary directory are all new for each case; a file written for one
    // case would otherwise be read by the next.
    Registry t;
    t.h_.env = c.env;
    if (!c.file.empty()) {
      t.WriteFirst(c.file);
    }
    ASSERT_TRUE(t.h_.cfg.Parse(c.args));
    EXPECT_EQ(t.log_level_, c.want);
    EXPECT_EQ(t.Source("log-level"), c.source);
  }
}

TEST_F(ParseTest, FirstFileInTheListWins) {
  WriteFirst(R"({"a": "first"})");
  WriteSecond(R"({"a": "second", "b": "second"})");
  ASSERT_TRUE(h_.cfg.Parse({}));
  EXPECT_EQ(text_["a"], "first");
  EXPECT_EQ(text_["b"], "second");
}

// Parse without an argument reads ProcessArgs and reports cmdline; Parse with a list reads that
// list alone and reports args.
TEST_F(ParseTest, SourceNameOfTheArgumentList) {
  h_.cfg.ProcessArgs = {"--a=x", "--b="};
  ASSERT_TRUE(h_.cfg.Parse());
  EXPECT_EQ(Source("a"), "cmdline");
  // Set to the empty text it had: no change, so no source, though the option is marked.
  EXPECT_EQ(Source("b"), "");
  EXPECT_TRUE(flagWasSet(h_.cfg.Options(), "b"));

  Registry t;
  t.h_.cfg.ProcessArgs = {"--a=ignored"};
  ASSERT_TRUE(t.h_.cfg.Parse({"--a=y"}));
  EXPECT_EQ(t.text_["a"], "y");
  EXPECT_EQ(t.Source("a"), "args");
}

// The variable name is the prefix, an underscore and the option name in capitals. With an empty
// prefix the underscore remains, so _A sets a, while QB_B and A_C lack the leading underscore and
// are ignored.
TEST_F(ParseTest, EmptyPrefixReadsVariablesStartingWithUnderscore) {
  h_.cfg.EnvPrefix = "";
  h_.env = {"_A=x", "QB_B=y", "A_C=z"};
  ASSERT_TRUE(h_.cfg.Parse({}));
  EXPECT_EQ(text_["a"], "x");
  EXPECT_EQ(text_["b"], "");
}

TEST_F(ParseTest, Errors) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string first_file;  // empty: no file
    std::string prefix;      // parameter-store-prefix preset
    std::string error;
  };
  // Errors on command-line options name the option and quote the text. Those from a file value or
  // from inside a bundle carry only the bare reason, even when the bundle was chosen on the
  // command line.
  const std::vector<Case> cases = {
      {"unknown option", {"-nope"}, {}, "", "", "flag provided but not defined: -nope"},
      {"bad boolean",
       {"--flag=maybe"},
       {},
       "",
       "",
       R"(invalid boolean value "maybe" for -flag: parse error)"},
      {"missing argument", {"--a"}, {}, "", "", "flag needs an argument: -a"},
      {"bad syntax", {"---a"}, {}, "", "", "bad flag syntax: ---a"},
      {"rejected integer",
       {"--host-id", "-1"},
       {},
       "",
       "",
       R"(invalid value "-1" for flag -host-id: parse error)"},
      {"file value rejected", {}, {}, R"({"host-id": 1234567})", "", "parse error"},
      {"file not an object",
       {},
       {},
       "[]",
       "",
       "json: cannot unmarshal array into an object of options"},
      {"bundle from the command line", {"--preset=bad"}, {}, "", "", "parse error"},
      {"bundle from the environment", {}, {"QB_PRESET=bad"}, "", "", "parse error"},
      {"bundle from a file", {}, {}, R"({"preset": "bad"})", "", "parse error"},
      {"bundle choice from a file",
       {},
       {},
       R"({"preset": "nope"})",
       "",
       "invalid bundle value nope"},
      {"parameter store answer missing", {}, {}, "", "/missing", "unexpected EOF"},
      {"parameter store request", {}, {}, "", "/denied", "AccessDeniedException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry t;
    t.h_.env = c.env;
    if (!c.first_file.empty()) {
      t.WriteFirst(c.first_file);
    }
    // An empty prefix means no path list, so most cases never reach the store.
    t.h_.cfg.ParameterStorePrefix = c.prefix;
    // An answer that succeeds but holds no output is different from an empty page: it fails the
    // parse with "unexpected EOF", while an empty page just sets nothing.
    t.h_.store.Script("/missing/", "", std::optional<GetParametersByPathOutput>());
    t.h_.store.Script("/denied/", "", Fail("AccessDeniedException"));
    Status st = t.h_.cfg.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

// The default list may name files that do not exist, and the second file is still read. Once the
// command line or the environment names the list, a missing file is fatal.
TEST_F(ParseTest, MissingFileFailsOnlyWhenTheListWasGiven) {
  WriteSecond(R"({"a": "second"})");
  ASSERT_TRUE(h_.cfg.Parse({}));
  EXPECT_EQ(text_["a"], "second");

  for (const bool from_environment : {false, true}) {
    SCOPED_TRACE(from_environment ? "environment" : "command line");
    Registry t;
    // The missing file comes first and an existing name could follow; the error must name the
    // missing one with its full path.
    const std::string list = (t.dir_ / "missing.conf") + "," + (t.dir_ / "second.conf");
    std::vector<std::string> args;
    if (from_environment) {
      t.h_.env = {"QB_CONFIG_FILE=" + list};
    } else {
      args = {"--config-file", list};
    }
    Status st = t.h_.cfg.Parse(args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "open " + (t.dir_ / "missing.conf") + ": no such file or directory");
  }
}

// The prefix is checked before the command line is applied, so a stays empty although it was
// given, and the environment hook is never called.
TEST_F(ParseTest, EnvironmentPrefixWithEqualsFailsBeforeReadingAnything) {
  int environ_reads = 0;
  h_.cfg.Environ = [&] {
    ++environ_reads;
    return std::vector<std::string>{};
  };
  h_.cfg.EnvPrefix = "Q=B";
  Status st = h_.cfg.Parse({"--a=x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid character in environment prefix: '='");
  EXPECT_EQ(environ_reads, 0);
  EXPECT_EQ(text_["a"], "");
}

// Having no factory at all and having one that fails give the same error. It does not include the
// factory's own reason, so callers that match on the message see one text for both.
TEST_F(ParseTest, ParameterStoreClientThatCannotBeMade) {
  for (const bool with_factory : {false, true}) {
    SCOPED_TRACE(with_factory ? "factory fails" : "no factory");
    Registry t;
    t.h_.cfg.NewSsmClient = nullptr;
    if (with_factory) {
      t.h_.cfg.NewSsmClient = []() -> Result<std::unique_ptr<SsmClient>> {
        return Fail("no region");
      };
    }
    // Named on the command line, the path list still makes Parse fail before anything is set.
    Status st = t.h_.cfg.Parse({"--parameter-store-prefix=/p", "--a=x"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Failed to create ssm client");
    // The client is made before the real pass marks anything, so an option given on the same
    // command line is still unmarked after the failure.
    EXPECT_FALSE(flagWasSet(t.h_.cfg.Options(), "a"));
  }
}

// On a host without AWS settings the Parameter Store can be neither made nor read; a run that
// only prints its version or a listing must still do so. The version switches never touch the
// store; a listing shows what the other sources set and says on a line of its own why the store
// is missing. Any other run still fails with the store's error.
TEST_F(ParseTest, ListingsAndVersionsSurviveAParameterStoreThatFails) {
  struct Failure {
    std::string name;
    bool client_made;  // else the factory fails with "no region"
    std::vector<std::string> warnings;
  };
  // When no client can be made, two lines are expected in this order: first the factory's reason,
  // which the returned error leaves out, then the note that the store was skipped. A failed read
  // has its reason in the error already, so one line is enough.
  const std::vector<Failure> failures = {
      {"client cannot be made",
       false,
       {"Failed to create ssm client: no region",
        "Parameter Store not read for the listing: Failed to create ssm client"}},
      {"read fails", true, {"Parameter Store not read for the listing: ssm: no region found"}},
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string output_start;  // empty: no output and no exit (the program's own listing)
    bool touches_store;
  };
  // The program's own listing switch gets the same tolerance as the built-in ones, but printing is
  // left to the program, so Parse neither writes nor exits for it.
  const std::vector<Case> cases = {
      {"version", {"--version"}, "qb-test version 1.2.3\n", false},
      {"build version", {"--build-version"}, "# Built for tests\n", false},
      {"help", {"--help"}, "qb-test is A test agent.\n", true},
      {"help-json", {"--help-json"}, "{\"name\":\"qb-test\"", true},
      {"program's listing switch", {"--flag"}, "", true},
  };
  for (const Failure& f : failures) {
    for (const Case& c : cases) {
      SCOPED_TRACE(f.name + ", " + c.name);
      Registry t;
      std::vector<std::string> warnings;
      t.h_.cfg.Warn = [&warnings](const std::string& text) { warnings.push_back(text); };
      // Makes the plain option flag count as a listing switch. Without this entry the last case
      // would fail with the store's error.
      t.h_.cfg.ListingSwitches = {"flag"};
      if (!f.client_made) {
        t.h_.cfg.NewSsmClient = []() -> Result<std::unique_ptr<SsmClient>> {
          return Fail("no region");
        };
      }
      // Scripted for both failures, but reached only if a client exists; when the factory fails,
      // the request log must stay empty.
      t.h_.store.Script("/p/", "", Fail("ssm: no region found"));
      t.h_.env = {"QB_PARAMETER_STORE_PREFIX=/p", "QB_A=env"};
      std::vector<std::string> args = c.args;
      // Placed after the listing switch to show that the rest of the command line is still applied
      // before the listing is made.
      args.push_back("--b=cmd");
      Status st = t.h_.cfg.Parse(args);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(t.h_.out.str().substr(0, c.output_start.size()), c.output_start);
      EXPECT_EQ(t.h_.exit_codes, c.output_start.empty() ? std::vector<int>{} : std::vector<int>{0});
      // At most one request: the dry run does not read the store, and a failed read is not
      // repeated.
      EXPECT_EQ(t.h_.store.requests.size(), c.touches_store && f.client_made ? 1u : 0u);
      EXPECT_EQ(warnings, c.touches_store ? f.warnings : std::vector<std::string>{});
      // Checked only for listings. A version run stops before the environment is applied by the
      // real pass, so its values are not the point there.
      if (c.touches_store) {
        EXPECT_EQ(t.text_["a"], "env");
        EXPECT_EQ(t.text_["b"], "cmd");
      }
    }
    SCOPED_TRACE(f.name + ", no listing");
    Registry t;
    t.h_.cfg.Warn = [](const std::string&) {};
    t.h_.cfg.ListingSwitches = {"flag"};
    if (!f.client_made) {
      t.h_.cfg.NewSsmClient = []() -> Result<std::unique_ptr<SsmClient>> {
        return Fail("no region");
      };
    }
    t.h_.store.Script("/p/", "", Fail("ssm: no region found"));
    t.h_.env = {"QB_PARAMETER_STORE_PREFIX=/p"};
    // The same set-up without --flag: naming a listing switch in ListingSwitches is not enough, it
    // has to be turned on for the store's failure to be forgiven.
    Status st = t.h_.cfg.Parse({"--b=cmd"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              f.client_made ? "ssm: no region found" : "Failed to create ssm client");
  }
}

TEST_F(ParseTest, ParameterStoreFillsWhatIsLeft) {
  h_.env = {"QB_PARAMETER_STORE_PREFIX=/qb/agent"};
  // One entry for each outcome: a is free and gets filled, b is taken by the command line, host-id
  // has a text it rejects, and nope names no option.
  h_.store.Script(
      "/qb/agent/", "",
      Store::Page({Store::Param("/qb/agent/a", "ssm"), Store::Param("/qb/agent/b", "ssm"),
                   Store::Param("/qb/agent/host-id", "x"), Store::Param("/qb/agent/nope", "1")}));
  ASSERT_TRUE(h_.cfg.Parse({"--b=cmd"}));
  EXPECT_EQ(text_["a"], "ssm");
  EXPECT_EQ(Source("a"), "awsps");
  EXPECT_EQ(text_["b"], "cmd");
  // Rejected and unknown entries are dropped without failing the parse.
  EXPECT_FALSE(flagWasSet(h_.cfg.Options(), "host-id"));
  // A single client serves the whole Parse, dry run included.
  EXPECT_EQ(h_.store.clients_made, 1);
}

// Parse returns success after a version switch because the exit hook only records the code. The
// real pass has applied just the command line by then, so a has no mark or source and the store is
// not asked.
TEST_F(ParseTest, VersionSwitchesActBeforeTheLowerSources) {
  h_.env = {"QB_A=env"};
  h_.cfg.ParameterStorePrefix = "/p";
  ASSERT_TRUE(h_.cfg.Parse({"--version"}));
  EXPECT_EQ(h_.out.str(), "qb-test version 1.2.3\n");
  EXPECT_EQ(h_.exit_codes, std::vector<int>{0});
  EXPECT_FALSE(flagWasSet(h_.cfg.Options(), "a"));
  EXPECT_EQ(Source("a"), "");
  EXPECT_TRUE(h_.store.requests.empty());

  Registry build;
  ASSERT_TRUE(build.h_.cfg.Parse({"--build-version"}));
  EXPECT_EQ(build.h_.out.str(), "# Built for tests\n");
  EXPECT_EQ(build.h_.exit_codes, std::vector<int>{0});

  Registry bundled;
  // A version switch that arrives through a bundle on the command line counts as given there,
  // since the expansion is applied before the switches are looked at.
  ASSERT_TRUE(bundled.h_.cfg.Parse({"--preset=ver"}));
  EXPECT_EQ(bundled.h_.out.str(), "qb-test version 1.2.3\n");
}

// The dry run reads the files before the version switch is acted on, so a broken file fails Parse
// first, with nothing printed and no exit code recorded.
TEST_F(ParseTest, MalformedFileFailsEvenTheVersionSwitch) {
  WriteFirst("{");
  Status st = h_.cfg.Parse({"--version"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("json: ")) << st.error().message();
  EXPECT_TRUE(h_.out.str().empty());
  EXPECT_TRUE(h_.exit_codes.empty());
}

// The version switches are looked at once, right after the command line. Turning them on in the
// environment or in a file sets them too late to have an effect.
TEST_F(ParseTest, VersionSwitchFromLowerSourcesDoesNothing) {
  h_.env = {"QB_VERSION=true"};
  WriteFirst(R"({"build-version": true})");
  ASSERT_TRUE(h_.cfg.Parse({}));
  EXPECT_TRUE(h_.exit_codes.empty());
  EXPECT_TRUE(h_.out.str().empty());
}

TEST_F(ParseTest, HelpShowsValuesOfAllSources) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string file;
    bool json;
  };
  // Help is handled after the sources are merged, so unlike a version switch it also works from a
  // file, and the listing shows the file's value for a. If both forms are asked for, JSON wins.
  const std::vector<Case> cases = {
      {"help", {"--help"}, R"({"a": "from-file"})", false},
      {"h", {"-h"}, R"({"a": "from-file"})", false},
      {"help from a file", {}, R"({"a": "from-file", "help": true})", false},
      {"help-json wins over help", {"--help", "--help-json"}, R"({"a": "from-file"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry t;
    t.WriteFirst(c.file);
    ASSERT_TRUE(t.h_.cfg.Parse(c.args));
    EXPECT_EQ(t.h_.exit_codes, std::vector<int>{0});
    const std::string out = t.h_.out.str();
    if (c.json) {
      EXPECT_TRUE(out.starts_with(R"({"name":"qb-test","version":"1.2.3",)")) << out;
      // The first newline is also the last character, so the JSON listing is a single line.
      EXPECT_EQ(out.find("\n"), out.size() - 1);
    } else {
      EXPECT_TRUE(out.starts_with("qb-test is A test agent.\n\n")) << out;
      // Two blanks, the two characters of -a and 27 blanks put the quoted value at offset 31 of
      // its line. A change to the column width of the listing has to be made here too.
      EXPECT_NE(out.find("\n  -a" + std::string(27, ' ') + "\"from-file\"\n"), std::string::npos)
          << out;
      // Hidden options stay out of both sections.
      EXPECT_EQ(out.find("-h "), std::string::npos);
      EXPECT_EQ(out.find("-build-version"), std::string::npos);
    }
  }
}

TEST_F(ParseTest, BundlesRankBelowExplicitOptionsOfTheirSource) {
  struct Want {
    std::string name, value, source;
  };
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string file;
    std::vector<Want> wants;
  };
  // An explicit option beats a bundle of the same source wherever it stands, so --log-level=5 wins
  // before or after --preset=fast. Against lower sources the expansion ranks with its own source:
  // a from a command-line bundle beats QB_A. When the environment chooses fast, the file's choice
  // of other is not expanded, so b stays unset.
  const std::vector<Case> cases = {
      {"explicit after the bundle",
       {"--preset=fast", "--log-level=5"},
       {},
       "",
       {{"log-level", "5", "args"},
        {"a", "bundle", "args"},
        {"flag", "true", "args"},
        {"preset", "fast", "args"}}},
      {"explicit before the bundle",
       {"--log-level=5", "--preset=fast"},
       {},
       "",
       {{"log-level", "5", "args"}, {"a", "bundle", "args"}}},
      {"command-line bundle beats the environment",
       {"--preset=fast"},
       {"QB_A=env", "QB_B=env"},
       "",
       {{"a", "bundle", "args"}, {"b", "env", "environ"}}},
      {"environment bundle",
       {},
       {"QB_PRESET=fast", "QB_LOG_LEVEL=5"},
       R"({"a": "file"})",
       {{"log-level", "5", "environ"}, {"a", "bundle", "environ"}, {"preset", "fast", "environ"}}},
      {"file bundle",
       {},
       {},
       R"({"preset": "fast", "log-level": 5})",
       {{"log-level", "5", "cfgfile"}, {"a", "bundle", "cfgfile"}, {"flag", "true", "cfgfile"}}},
      {"chosen in the environment, expanded from it only",
       {},
       {"QB_PRESET=fast"},
       R"({"preset": "other"})",
       {{"preset", "fast", "environ"}, {"a", "bundle", "environ"}, {"b", "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry t;
    t.h_.env = c.env;
    if (!c.file.empty()) {
      t.WriteFirst(c.file);
    }
    ASSERT_TRUE(t.h_.cfg.Parse(c.args));
    const CurrentOptions current = t.h_.cfg.CurrentConfig();
    for (const Want& w : c.wants) {
      SCOPED_TRACE(w.name);
      EXPECT_EQ(current.at(w.name)->Value, w.value);
      EXPECT_EQ(current.at(w.name)->Source, w.source);
    }
  }
}

// Each source the dry run reads has an entry, even with nothing to expand. The file asks for fast,
// but the environment has already chosen other, so the file's entry stays empty and only b is
// recorded, under environ.
TEST_F(ParseTest, DryRunRecordsExpansionsPerSource) {
  h_.env = {"QB_PRESET=other"};
  WriteFirst(R"({"preset": "fast"})");
  ASSERT_TRUE(h_.cfg.Parse({"--flag"}));
  const std::map<std::string, std::map<std::string, std::string>> want = {
      {"args", {}},
      {"environ", {{"b", "other"}}},
      {"cfgfile", {}},
  };
  EXPECT_EQ(h_.cfg.BundlesForTest(), want);
}

// The dry run reads the command line, the environment and the files once before the real pass;
// of what it did only the values may stay. The version switch ends Parse before the lower
// sources, so whatever the dry run left of them shows.
TEST_F(ParseTest, DryRunPutsMarksFileListAndSourcesBack) {
  // Takes the Registry as a parameter because the test inspects several: the fixture itself and
  // those made for the failing cases.
  const auto marked = [](Registry& t) {
    std::vector<std::string> names;
    t.h_.cfg.Options().forEachSet([&](const Option& o) { names.push_back(o.name); });
    return names;
  };
  h_.env = {"QB_B=env"};
  WriteFirst(R"({"c": "file"})");
  // Marked before Parse, so this is state the rollback has to preserve: it must return to the
  // marks found at the start, not clear them all.
  ASSERT_TRUE(h_.cfg.Options().Set("d", "kept"));
  ASSERT_TRUE(h_.cfg.Parse({"--preset=fast", "--version"}));
  EXPECT_EQ(h_.exit_codes, std::vector<int>{0});
  // The bundle's expansion and the command line are marked by the real pass; b and c are not.
  EXPECT_EQ(marked(*this),
            (std::vector<std::string>{"a", "d", "flag", "log-level", "preset", "version"}));
  EXPECT_EQ(Source("b"), "");
  EXPECT_EQ(Source("c"), "");
  // Values stay: each bundle's choice is what the real pass needs from here.
  EXPECT_EQ(text_["b"], "env");
  EXPECT_EQ(text_["c"], "file");
  EXPECT_EQ(h_.cfg.BundlesForTest().at("args").at("a"), "bundle");

  // A file that names config-file does not change which files the real pass reads.
  Registry listed;
  // The dry run applies config-file from the first file and so changes the list. If that were
  // kept, the real pass would read other.conf, set c to other and miss the second file.
  const std::string other = listed.dir_.Write("other.conf", R"({"c": "other"})");
  listed.WriteFirst(R"({"config-file": ")" + other + R"(", "a": "first"})");
  listed.WriteSecond(R"({"b": "second"})");
  ASSERT_TRUE(listed.h_.cfg.Parse({}));
  EXPECT_EQ(listed.Source("a"), "cfgfile");
  EXPECT_EQ(listed.Source("b"), "cfgfile");
  EXPECT_EQ(listed.text_["c"], "");

  // A dry run that fails part-way puts the marks back too, including those of the source that
  // failed.
  struct Failing {
    std::string_view name;
    std::vector<std::string> args;
    std::string second_file;  // empty: none
  };
  // Both failures come after something was marked: in the first, a is set before -nope is met; in
  // the second, the command line, the environment and the first file have all been applied. Only d
  // may remain marked in either case.
  const std::vector<Failing> failing = {
      {"command line", {"--a=x", "-nope"}, ""},
      {"second file", {"--a=x"}, "not json"},
  };
  for (const Failing& f : failing) {
    SCOPED_TRACE(f.name);
    Registry t;
    ASSERT_TRUE(t.h_.cfg.Options().Set("d", "kept"));
    t.h_.env = {"QB_B=env"};
    t.WriteFirst(R"({"c": "file"})");
    if (!f.second_file.empty()) {
      t.WriteSecond(f.second_file);
    }
    ASSERT_FALSE(t.h_.cfg.Parse(f.args));
    EXPECT_EQ(marked(t), std::vector<std::string>{"d"});
  }
}

// The client is made on demand. A run without a path list never calls the factory, so it needs no
// AWS settings.
TEST_F(ParseTest, NoPathListMakesNoParameterStoreClient) {
  ASSERT_TRUE(h_.cfg.Parse({"--a=x"}));
  EXPECT_EQ(h_.store.clients_made, 0);
  EXPECT_TRUE(h_.store.requests.empty());
}

// Bundles are expanded for the command line, the environment and the files, which the dry run
// covers. The store is read later, so a choice found there is recorded with its source, but a and
// log-level keep their defaults.
TEST_F(ParseTest, ParameterStoreChoosesABundleWithoutExpandingIt) {
  h_.cfg.ParameterStorePrefix = "/p";
  h_.store.Script("/p/", "", Store::Page({Store::Param("/p/preset", "fast")}));
  ASSERT_TRUE(h_.cfg.Parse({}));
  EXPECT_EQ(preset_.String(), "fast");
  EXPECT_EQ(Source("preset"), "awsps");
  EXPECT_EQ(text_["a"], "");
  EXPECT_EQ(log_level_, 4);
}

// Here the map meets one option set on the command line, one still at its default and one unknown
// name; only the one at its default changes, and it takes the source name passed in.
TEST_F(ParseTest, ProgramMapFillsOnlyWhatNothingSet) {
  ASSERT_TRUE(h_.cfg.Parse({"--a=cmd"}));
  h_.cfg.SetMultipleWithSource("api", {{"a", "api"}, {"log-level", "6"}, {"nope", "x"}});
  EXPECT_EQ(text_["a"], "cmd");
  EXPECT_EQ(Source("a"), "args");
  EXPECT_EQ(log_level_, 6);
  EXPECT_EQ(Source("log-level"), "api");
}

TEST_F(ParseTest, ProgramMapAndBundles) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string choice;  // what the program-supplied map asks for
    std::string want;    // the bundle's choice afterwards
    std::string a;       // option a afterwards
    std::string a_source;
  };
  // Unlike the store, the map does expand the bundle it chooses, with the expansion ranking as low
  // as the map itself: given --a=cmd, the choice becomes fast but a stays cmd. A choice of other
  // on the command line blocks the map's fast completely, and since other sets only b, a stays
  // empty.
  const std::vector<Case> cases = {
      {"command-line choice stays", {"--preset=other"}, "fast", "other", "", ""},
      {"invalid choice dropped", {}, "nope", "", "", ""},
      {"choice expanded", {}, "fast", "fast", "bundle", "api"},
      {"expansion below the command line", {"--a=cmd"}, "fast", "fast", "cmd", "args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry t;
    ASSERT_TRUE(t.h_.cfg.Parse(c.args));
    t.h_.cfg.SetMultipleWithSource("api", {{"preset", c.choice}});
    EXPECT_EQ(t.preset_.String(), c.want);
    EXPECT_EQ(t.text_["a"], c.a);
    EXPECT_EQ(t.Source("a"), c.a_source);
  }
  // The bundle chosen by the map carries neither a mark nor a source.
  Registry t;
  ASSERT_TRUE(t.h_.cfg.Parse({}));
  t.h_.cfg.SetMultipleWithSource("api", {{"preset", "fast"}});
  // The chosen bundle shows fast as its text but counts as unset, so code that relies on marks
  // will not see the choice. The options it expands to do get the source api, as the table above
  // shows for a.
  EXPECT_FALSE(flagWasSet(t.h_.cfg.Options(), "preset"));
  EXPECT_EQ(t.Source("preset"), "");
  EXPECT_EQ(t.log_level_, 1);
  EXPECT_TRUE(t.flag_);
}

}  // namespace
}  // namespace qb::config
