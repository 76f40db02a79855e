#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config_test_util.h"

namespace qb::config {
namespace {

using testing::Harness;

TEST(ConfigRegistryTest, InitTwiceKeepsOneSetOfGenericOptions) {
  Harness h;
  h.cfg.ConfigFile = "/etc/a.conf,/etc/b.conf";
  h.cfg.ParameterStorePrefix = "/qb/agent";
  h.cfg.Init();
  std::string a;
  h.cfg.Options().StringVar(&a, "a", "", "");
  ASSERT_TRUE(h.cfg.Parse({"--a=1"}));
  ASSERT_EQ(h.cfg.CurrentConfig().at("a")->Source, "args");
  ASSERT_FALSE(h.cfg.BundlesForTest().empty());

  h.cfg.Init();
  for (const auto& [name, current] : h.cfg.CurrentConfig()) {
    EXPECT_EQ(current->Source, "") << name;
  }
  EXPECT_TRUE(h.cfg.BundlesForTest().empty());
  EXPECT_EQ(h.cfg.HiddenForTest(), (std::vector<std::string>{"h", "build-version"}));

  struct Generic {
    std::string name, def_value, usage;
  };
  const std::vector<Generic> generic = {
      {"config-file", "/etc/a.conf,/etc/b.conf", "Read configuration from this array of files"},
      {"parameter-store-prefix", "/qb/agent", "Parameter store prefixes comma separated"},
      {"version", "false", "Show version and exit"},
      {"build-version", "false", "Show build version and exit"},
      {"help", "false", "Show this usage message"},
      {"h", "false", "Show this usage message"},
      {"help-json", "false", "Show this usage message as JSON"},
  };
  for (const Generic& g : generic) {
    SCOPED_TRACE(g.name);
    const Option* option = h.cfg.Options().Lookup(g.name);
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(option->def_value, g.def_value);
    EXPECT_EQ(option->usage, g.usage);
  }
}

TEST(ConfigRegistryTest, GenericOptionsAreBoundToTheRegistry) {
  Harness h;
  h.cfg.Init();
  ASSERT_TRUE(h.cfg.Options().Set("config-file", "/x.conf"));
  ASSERT_TRUE(h.cfg.Options().Set("parameter-store-prefix", "/p"));
  EXPECT_EQ(h.cfg.ConfigFile, "/x.conf");
  EXPECT_EQ(h.cfg.ParameterStorePrefix, "/p");
  // h and help are one switch.
  ASSERT_TRUE(h.cfg.Options().Set("h", "true"));
  EXPECT_EQ(h.cfg.Options().Lookup("help")->value->String(), "true");
}

TEST(ConfigRegistryTest, HiddenNamesKeepOrderAndDuplicates) {
  Harness h;
  h.cfg.Init();
  h.cfg.Hide("license", "help-secret");
  h.cfg.Hide("license");
  EXPECT_EQ(h.cfg.HiddenForTest(),
            (std::vector<std::string>{"h", "build-version", "license", "help-secret", "license"}));
}

TEST(ConfigRegistryTest, ProcessRegistryIsOneObject) { EXPECT_EQ(&Registry(), &Registry()); }

}  // namespace
}  // namespace qb::config
