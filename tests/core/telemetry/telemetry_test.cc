/*
 * Checks how metric names are cleaned and shared, and how a sample collects points and flattens
 * them into observations. A sample is keyed by name: adding to a name again overwrites its point,
 * and iteration follows name order. Flattening then stamps each point with the sample's host and
 * time, so the checks can index the resulting list by position.
 */
#include "core/telemetry/telemetry.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qb::core::telemetry {
namespace {

TEST(ScrubMetricNameComponentTest, Examples) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Letters become lower case and a run of separators becomes one underscore, which is dropped at
  // the start but kept at the end. Thus "a._-/b" gives "a_b", "a." gives "a_", and "[hosts]" loses
  // its first bracket but ends in an underscore. A question mark passes through.
  const std::vector<Case> cases = {
      {"", ""},
      {"qb-docdb-query", "qb_docdb_query"},
      {"sys.GetMissedMultiticks", "sys_getmissedmultiticks"},
      {"UPPER lower 09?", "upper_lower_09?"},
      {"a  b", "a_b"},
      {"a._-/b", "a_b"},
      {"_", ""},
      {"._-/ \t", ""},
      {"a.", "a_"},
      {"__leading", "leading"},
      {"\xc3\xa9", ""},           // a lone two-byte character
      {"a\xc3\xa9", "a_"},        // the same after a letter
      {"caf\xc3\xa9s", "caf_s"},  // its two bytes make one separator
      {std::string("a\0b", 3), "a_b"},
      {"[hosts]", "hosts_"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the NUL and non-ASCII bytes that some inputs hold, so the trace stays
    // readable.
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want);
  }
}

TEST(SampleTest, AddReplacesAndCounts) {
  Sample s = NewSample(42, ts::Ts(1700000000));
  EXPECT_EQ(s.GetNumMetrics(), 0u);
  EXPECT_TRUE(s.GetObservations().empty());

  s.Add("agents.qb_docdb_query.api.total.req_count", 1, kTypeTotal);
  s.Add("agents.all.api.total.req_count", 1, kTypeCount);
  // The third Add reuses the first name, so two points remain, and both value and type are
  // replaced: 1 as a total becomes 7 as a gauge.
  s.Add("agents.qb_docdb_query.api.total.req_count", 7, kTypeGauge);
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  const Specimen& sp = s.Points.at("agents.qb_docdb_query.api.total.req_count");
  EXPECT_EQ(sp.Name, "agents.qb_docdb_query.api.total.req_count");
  EXPECT_EQ(sp.Value, 7);
  EXPECT_EQ(sp.Type, 'g');
}

TEST(MetricNameTest, EqualTextsAreOneName) {
  const std::string text = "agents.qb_docdb_query.dropped_ticks";
  const MetricName a(text);
  const MetricName b(std::string_view(text).substr(0));
  EXPECT_EQ(a, b);
  // Comparing addresses shows that equal names share one stored string, even when built from
  // separate string objects or views.
  EXPECT_EQ(&a.Text(), &b.Text());
  EXPECT_EQ(a, "agents.qb_docdb_query.dropped_ticks");
  EXPECT_FALSE(a == MetricName("agents.qb_docdb_query.dropped_tick"));
  EXPECT_EQ(MetricName(), MetricName(""));
  EXPECT_EQ(MetricName().Text(), "");
}

TEST(SampleTest, PointsStayInNameOrderWhateverTheOrderOfAdding) {
  Sample s = NewSample(1, ts::Ts(1700000000));
  s.Add("c", 3, kTypeCount);
  s.Add(MetricName("a"), 1, kTypeCount);
  s.Add("b", 2, kTypeCount);
  s.Add("a", 10, kTypeGauge);  // the text form finds the point the name form made
  s.Add(MetricName("c"), 30, kTypeTotal);
  std::vector<std::string> names;
  std::vector<double> values;
  for (const Specimen& sp : s.Points) {
    names.push_back(sp.Name);
    values.push_back(sp.Value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(values, (std::vector<double>{10, 2, 30}));
  EXPECT_EQ(s.Points.count("b"), 1u);
  EXPECT_EQ(s.Points.count("d"), 0u);
  // Looking up a missing name throws and must not insert an empty point, unlike operator[] on a
  // standard map.
  EXPECT_THROW((void)s.Points.at("d"), std::out_of_range);
}

TEST(SampleTest, ObservationsCarryTheSampleHostAndSecond) {
  // A host with all 64 bits set would come out changed if any step narrowed it to 32 bits.
  Sample s = NewSample(0xFFFFFFFFFFFFFFFFULL, ts::Ts(1700000000));
  s.Add("agents.qb_docdb_query.dropped_ticks", 3, kTypeCount);
  s.Add("agents.qb_docdb_query.sendloop.dropped_ticks", 2.5, kTypeGauge);
  s.Add("t", -1, kTypeDuration);

  auto check = [](const std::vector<Observation>& obs) {
    // A fatal assertion in a lambda leaves only the lambda, which is enough to keep the indexing
    // below in range.
    ASSERT_EQ(obs.size(), 3u);
    for (const Observation& o : obs) {
      EXPECT_EQ(o.Host, 0xFFFFFFFFFFFFFFFFULL);
      EXPECT_EQ(o.Timestamp, ts::Ts(1700000000));
      EXPECT_EQ(o.Rate, 0);
    }
    EXPECT_EQ(obs[0].Name, "agents.qb_docdb_query.dropped_ticks");
    EXPECT_EQ(obs[0].Value, 3);
    EXPECT_EQ(obs[0].Type, 'c');
    EXPECT_EQ(obs[1].Name, "agents.qb_docdb_query.sendloop.dropped_ticks");
    EXPECT_EQ(obs[1].Value, 2.5);
    EXPECT_EQ(obs[1].Type, 'g');
    EXPECT_EQ(obs[2].Name, "t");
    EXPECT_EQ(obs[2].Type, 't');
  };
  check(s.GetObservations());
  // The sample is unchanged by a copying flatten; the moving one gives the same list.
  check(s.GetObservations());
  // The rvalue call may empty the sample, so it comes last and s is not used again.
  check(std::move(s).GetObservations());
}

}  // namespace
}  // namespace qb::core::telemetry
