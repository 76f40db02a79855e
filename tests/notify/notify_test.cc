// The notification channel to a service manager: which environments enable it and its watchdog,
// how often the watchdog is fed, and that each message arrives as one datagram on a socket named
// by path or in the abstract namespace.

#include "notify/notify.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "notify/notify_socket.h"
#include "support/child_process.h"

namespace qb::notify {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(NotifierTest, ReadsTheEnvironmentAsTheManagerWritesIt) {
  // Both strings have exactly as many characters as sun_path has bytes. The path then has no room
  // for its terminating NUL and is refused, while an abstract name is delimited by the address
  // length, needs no NUL and still fits.
  const std::string too_long_path = "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'p');
  const std::string longest_abstract = "@" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'a');
  struct Case {
    const char* name;
    const char* socket;
    const char* usec;
    const char* pid;
    bool enabled;
    int64_t watchdog_usec;
  };
  // The first row sets a watchdog time without a socket: the interval must stay zero when there is
  // nowhere to send. A malformed, zero or negative watchdog value turns off only the watchdog and
  // leaves the channel enabled.
  const Case cases[] = {
      {"unset", nullptr, "30000000", nullptr, false, 0},
      {"empty", "", nullptr, nullptr, false, 0},
      {"relative path", "run/notify", nullptr, nullptr, false, 0},
      {"bare @", "@", nullptr, nullptr, false, 0},
      {"path too long", too_long_path.c_str(), nullptr, nullptr, false, 0},
      {"longest abstract name", longest_abstract.c_str(), nullptr, nullptr, true, 0},
      {"path, no watchdog", "/run/systemd/notify", nullptr, nullptr, true, 0},
      {"abstract, watchdog", "@notify", "30000000", nullptr, true, 30000000},
      {"watchdog for this pid", "@n", "5000000", "4242", true, 5000000},
      {"watchdog for another pid", "@n", "5000000", "4243", true, 0},
      {"watchdog pid not a number", "@n", "5000000", "42x", true, 0},
      {"watchdog zero", "@n", "0", nullptr, true, 0},
      {"watchdog negative", "@n", "-5", nullptr, true, 0},
      {"watchdog with trailing text", "@n", "5000000us", nullptr, true, 0},
      {"watchdog empty", "@n", "", nullptr, true, 0},
  };
  for (const Case& c : cases) {
    // The last argument plays the process's own pid, so "4242" matches and "4243" does not. A null
    // pid leaves the watchdog on for whichever process reads it.
    Notifier n = Notifier::FromValues(c.socket, c.usec, c.pid, 4242);
    EXPECT_EQ(n.Enabled(), c.enabled) << c.name;
    EXPECT_EQ(n.WatchdogInterval(), microseconds(c.watchdog_usec)) << c.name;
  }
}

TEST(NotifierTest, FeedsTheWatchdogAtHalfItsIntervalInWholeTicks) {
  struct Case {
    const char* usec;
    int64_t every;
  };
  // The result is half the interval divided by the tick, rounded down but at least 1; 0 means no
  // watchdog. With one-second ticks, 5999999 gives 2.99 and so 2, while 1000000 gives 0.5 and is
  // raised to 1.
  const Case cases[] = {
      {nullptr, 0},   {"30000000", 15}, {"3000000", 1},
      {"2000000", 1}, {"1000000", 1},  // shorter than a tick: every tick is the best there is
      {"1", 1},       {"5999999", 2},  // rounded down, never later than half
  };
  for (const Case& c : cases) {
    Notifier n = Notifier::FromValues("@n", c.usec, nullptr, 1);
    EXPECT_EQ(n.WatchdogEvery(seconds(1)), c.every) << (c.usec ? c.usec : "unset");
  }
  // Half of 30 s is 15 s, which is 30 ticks of 500 ms.
  EXPECT_EQ(Notifier::FromValues("@n", "30000000", nullptr, 1).WatchdogEvery(milliseconds(500)),
            30);
}

TEST(NotifierTest, DisabledSendsNothingAndSucceeds) {
  Notifier n;
  EXPECT_FALSE(n.Enabled());
  // Success here lets a caller send without checking Enabled() first.
  EXPECT_TRUE(n.Send("READY=1"));
  EXPECT_EQ(n.WatchdogEvery(seconds(1)), 0);
}

TEST(NotifierTest, EachMessageIsOneDatagramOnAPathOrAnAbstractSocket) {
  testing::TempDir dir;
  for (bool abstract : {true, false}) {
    // An empty name makes NotifySocket pick a fresh abstract one.
    testing::NotifySocket manager(abstract ? "" : dir / "notify.sock");
    ASSERT_TRUE(manager.Bound()) << manager.Name();
    Notifier n = Notifier::FromValues(manager.Name().c_str(), nullptr, nullptr, ::getpid());
    ASSERT_TRUE(n.Enabled()) << manager.Name();

    // Both messages are sent before either is read, so they queue together; merged or split
    // datagrams would fail the comparisons below.
    ASSERT_TRUE(n.Send("READY=1\nSTATUS=running"));
    ASSERT_TRUE(n.Send("STOPPING=1"));
    EXPECT_EQ(manager.Receive(seconds(5)), "READY=1\nSTATUS=running") << manager.Name();
    EXPECT_EQ(manager.Receive(seconds(5)), "STOPPING=1") << manager.Name();
    // A zero limit polls without waiting, which is enough because a Unix datagram is already
    // queued when its send returns.
    EXPECT_EQ(manager.Receive(milliseconds(0)), std::nullopt) << manager.Name();
  }
}

TEST(NotifierTest, AManagerThatIsGoneIsAnError) {
  testing::TempDir dir;
  std::string path = dir / "gone.sock";
  Notifier by_path = Notifier::FromValues(path.c_str(), nullptr, nullptr, 1);
  Status sent = by_path.Send("READY=1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "sendto " + path + ": No such file or directory");

  // With no file to look up, an unbound abstract name yields "Connection refused" where the
  // missing path yields "No such file or directory". The message shows the name with its '@', not
  // the NUL byte used in the address.
  Notifier abstract = Notifier::FromValues("@qb-notify-test-nobody-listens", nullptr, nullptr, 1);
  Status refused = abstract.Send("READY=1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sendto @qb-notify-test-nobody-listens: Connection refused");
}

}  // namespace
}  // namespace qb::notify
