#include "api/auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/ids.hpp"

namespace sarovel::api {
using config::sha256_hex;

namespace {

using std::chrono::seconds;

const Instant T0 = Instant{} + std::chrono::hours(100);

const RateWindow& window(const RateMap& map, const std::string& ip) {
  const RateWindow* found = map.find(ip);
  if (found == nullptr) throw std::out_of_range("no window for " + ip);
  return *found;
}

TEST(RateLimit, FixedWindowFromFirstHitAndFreshCountAfterSixtySeconds) {
  RateMap map;
  for (std::uint32_t i = 1; i <= 240; ++i)
    EXPECT_TRUE(check_rate_limit(map, "10.0.0.1", 240, T0 + seconds((i - 1) * 59 / 239)));
  EXPECT_FALSE(check_rate_limit(map, "10.0.0.1", 240, T0 + seconds(59)));
  EXPECT_EQ(window(map, "10.0.0.1").count, 241u) << "refused hits are still counted";
  // The window runs from the first hit, however busy the client stays.
  EXPECT_TRUE(check_rate_limit(map, "10.0.0.1", 240, T0 + seconds(60)));
  EXPECT_EQ(window(map, "10.0.0.1").count, 1u);
  EXPECT_EQ(window(map, "10.0.0.1").started, T0 + seconds(60));
}

TEST(RateLimit, FamiliesAndClientsAreCountedApart) {
  RateMap map;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(check_rate_limit(map, "127.0.0.1", 5, T0));
  EXPECT_FALSE(check_rate_limit(map, "127.0.0.1", 5, T0));
  EXPECT_TRUE(check_rate_limit(map, "::ffff:127.0.0.1", 5, T0));
  EXPECT_TRUE(check_rate_limit(map, "127.0.0.2", 5, T0));
}

// A full table makes room for a newcomer instead of refusing it: the live window of the client seen least
// recently goes, however early or late it began, and every other client keeps its count.
TEST(RateLimit, AFullMapDropsTheLeastRecentlySeenWindowForANewcomer) {
  RateMap map;
  for (std::size_t i = 0; i < MAX_RATE_CLIENTS; ++i) {
    ASSERT_TRUE(check_rate_limit(map, "c" + std::to_string(i), 240, T0 + seconds(i == 0 ? 0 : 10)));
  }
  // c0 began first but is seen again, so c1 is now the one seen least recently.
  ASSERT_TRUE(check_rate_limit(map, "c0", 240, T0 + seconds(20)));
  EXPECT_TRUE(check_rate_limit(map, "newcomer", 240, T0 + seconds(59)));
  EXPECT_EQ(window(map, "newcomer").count, 1u);
  EXPECT_EQ(map.size(), MAX_RATE_CLIENTS);
  EXPECT_EQ(map.find("c1"), nullptr);
  EXPECT_EQ(window(map, "c0").count, 2u);
  EXPECT_TRUE(check_rate_limit(map, "c5", 240, T0 + seconds(59))) << "tracked clients still count";
  EXPECT_EQ(window(map, "c5").count, 2u);
  // Each further newcomer takes the next place in order of last use.
  for (const char* next : {"n2", "n3"}) EXPECT_TRUE(check_rate_limit(map, next, 240, T0 + seconds(59)));
  EXPECT_EQ(map.find("c2"), nullptr);
  EXPECT_EQ(map.find("c3"), nullptr);
  EXPECT_NE(map.find("c4"), nullptr);
  EXPECT_EQ(map.size(), MAX_RATE_CLIENTS);
  // c0's window began at T0: at T0+60 it has run out and goes, whatever its last use.
  EXPECT_TRUE(check_rate_limit(map, "n4", 240, T0 + seconds(60)));
  EXPECT_EQ(map.find("c0"), nullptr);
  EXPECT_NE(map.find("c4"), nullptr) << "a run-out window makes room before any live one";
  EXPECT_EQ(map.size(), MAX_RATE_CLIENTS);
  // A longer address takes over a shorter one's place, and the window it opens runs out on time.
  const std::string v6 = "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff";
  EXPECT_TRUE(check_rate_limit(map, v6, 2, T0 + seconds(61)));
  EXPECT_EQ(map.find("c4"), nullptr);
  EXPECT_TRUE(check_rate_limit(map, v6, 2, T0 + seconds(62)));
  EXPECT_FALSE(check_rate_limit(map, v6, 2, T0 + seconds(120)));
  EXPECT_EQ(window(map, v6).count, 3u);
  EXPECT_TRUE(check_rate_limit(map, "late", 240, T0 + seconds(121)));
  EXPECT_EQ(map.size(), 1u) << "every window that began by T0+61 has run out";
  EXPECT_TRUE(check_rate_limit(map, v6, 2, T0 + seconds(121)));
  EXPECT_EQ(window(map, v6).count, 1u);
}

// Flooding the table from 4,100 addresses at about 70 a second, each address again every minute, neither
// locks out a newcomer (the administrator signing in from a fresh address at +0, +15, +30 and +45 s after
// the table filled) nor frees a client that keeps going from its own limit.
TEST(RateLimit, AFloodFromManyAddressesNeitherLocksOutANewcomerNorFreesABusyClient) {
  struct Limit {
    const char* name;
    std::uint32_t limit;
  };
  for (const Limit& table : {Limit{"requests", REQUEST_LIMIT}, Limit{"sign-ins", LOGIN_ATTEMPT_LIMIT}}) {
    SCOPED_TRACE(table.name);
    RateMap map;
    constexpr int FLOOD_ADDRESSES = 4100;
    constexpr auto STEP = std::chrono::microseconds(1'000'000 / 70);
    auto at = [&](int step) { return T0 + step * STEP; };
    const int full = FLOOD_ADDRESSES;  // the step at which every flooding address holds a window
    std::vector<int> admin_steps;
    for (const int offset : {0, 15, 30, 45}) admin_steps.push_back(full + offset * 70);
    // The busy client sends limit + 20 hits spread over the first 50 s after the table filled: one window.
    const int busy_hits = int(table.limit) + 20;
    const int busy_every = 50 * 70 / busy_hits;
    int busy_refusals = 0;
    for (int step = 0; step <= full + 3 * 60 * 70; ++step) {
      const Instant now = at(step);
      check_rate_limit(map, "10.1." + std::to_string(step % FLOOD_ADDRESSES), table.limit, now);
      ASSERT_LE(map.size(), MAX_RATE_CLIENTS);
      if (std::find(admin_steps.begin(), admin_steps.end(), step) != admin_steps.end()) {
        EXPECT_TRUE(check_rate_limit(map, "admin", table.limit, now)) << "at step " << step;
      }
      if (step >= full && (step - full) % busy_every == 0 && (step - full) / busy_every < busy_hits) {
        if (!check_rate_limit(map, "busy", table.limit, now)) ++busy_refusals;
      }
    }
    EXPECT_EQ(busy_refusals, 20) << "thousands of newcomers never reset a busy client's window";
  }
}

// A window opened with an earlier clock reading than the last check's (a thread that read the clock
// before it got the lock) still runs out on time: it takes its place in the order of window starts.
TEST(RateLimit, AWindowOpenedWithAnEarlierReadingStillRunsOutOnTime) {
  RateMap map;
  ASSERT_TRUE(check_rate_limit(map, "a", 240, T0 + seconds(20)));
  ASSERT_TRUE(check_rate_limit(map, "b", 240, T0 + seconds(30)));
  ASSERT_TRUE(check_rate_limit(map, "early", 240, T0 + seconds(1)));
  ASSERT_TRUE(check_rate_limit(map, "early", 240, T0 + seconds(60)));
  EXPECT_EQ(window(map, "early").count, 2u);
  EXPECT_TRUE(check_rate_limit(map, "early", 240, T0 + seconds(61)));
  EXPECT_EQ(window(map, "early").count, 1u) << "the window that began at T0+1 ran out at T0+61";
  EXPECT_EQ(window(map, "early").started, T0 + seconds(61));
  EXPECT_NE(map.find("a"), nullptr);
  EXPECT_TRUE(check_rate_limit(map, "b", 240, T0 + seconds(80)));
  EXPECT_EQ(map.find("a"), nullptr);
  EXPECT_EQ(window(map, "b").count, 2u);
}

TEST(RateLimit, CountSaturatesAndStaysRefused) {
  RateMap map;
  ASSERT_TRUE(check_rate_limit(map, "x", 5, T0));
  map.find("x")->count = std::numeric_limits<std::uint32_t>::max();
  EXPECT_FALSE(check_rate_limit(map, "x", std::numeric_limits<std::uint32_t>::max() - 1, T0 + seconds(30)));
  EXPECT_EQ(window(map, "x").count, std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(check_rate_limit(map, "x", 5, T0 + seconds(60)));
}

TEST(ConstantTimeEq, ComparesBytesAndLengths) {
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_TRUE(constant_time_eq("abc", "abc"));
  EXPECT_FALSE(constant_time_eq("abc", "abd"));
  EXPECT_FALSE(constant_time_eq("abc", "abcd"));
  EXPECT_FALSE(constant_time_eq(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(VerifyAdminToken, AcceptsOnlyTheExactSixtyFourByteToken) {
  const std::string token(64, 'a');
  const std::string hash = sha256_hex(token);
  EXPECT_TRUE(verify_admin_token(hash, token));
  EXPECT_FALSE(verify_admin_token(hash, std::string(64, 'b')));
  EXPECT_FALSE(verify_admin_token(hash, std::string(63, 'a')));
  EXPECT_FALSE(verify_admin_token(hash, std::string(65, 'a')));
  EXPECT_FALSE(verify_admin_token(hash, std::string(64, 'Z')))
      << "non-hexadecimal bytes are simply not accepted";
  // A 63-byte token whose digest happened to be stored is still refused by length.
  EXPECT_FALSE(verify_admin_token(sha256_hex(std::string(63, 'a')), std::string(63, 'a')));
}

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override { sessions[sha256_hex(token)] = Session{"csrf-1", T0, T0}; }
  std::unordered_map<std::string, Session> sessions;
  std::string token = std::string(64, 'f');
};

TEST_F(Sessions, IdleTimeoutEndsASessionAtExactlyThirtyMinutes) {
  EXPECT_EQ(lookup_session(sessions, token, T0 + seconds(1799)), "csrf-1");
  EXPECT_EQ(sessions.begin()->second.last_seen, T0 + seconds(1799));
  EXPECT_EQ(lookup_session(sessions, token, T0 + seconds(1799 + 1799)), "csrf-1");
  EXPECT_EQ(lookup_session(sessions, token, T0 + seconds(1799 + 1799 + 1800)), std::nullopt);
  EXPECT_TRUE(sessions.empty());
}

TEST_F(Sessions, MaximumAgeEndsABusySession) {
  Instant now = T0;
  for (int minute = 1; minute < 480; ++minute) {
    now = T0 + seconds(60 * minute);
    ASSERT_EQ(lookup_session(sessions, token, now), "csrf-1") << minute;
  }
  EXPECT_EQ(lookup_session(sessions, token, T0 + seconds(28800)), std::nullopt);
}

TEST_F(Sessions, MalformedTokensNeitherMatchNorSweep) {
  sessions[sha256_hex(std::string(64, 'e'))] = Session{"old", T0 - seconds(40000), T0 - seconds(40000)};
  EXPECT_EQ(lookup_session(sessions, std::string(63, 'f'), T0), std::nullopt);
  EXPECT_EQ(lookup_session(sessions, std::string(65, 'f'), T0), std::nullopt);
  EXPECT_EQ(sessions.size(), 2u) << "a malformed token must not sweep";
  EXPECT_EQ(lookup_session(sessions, std::string(64, 'd'), T0), std::nullopt);
  EXPECT_EQ(sessions.size(), 1u) << "a well-formed lookup sweeps ended sessions";
}

TEST(SharedAuthState, AHolderThatThrowsPoisonsTheState) {
  SharedAuthState shared(AuthState{"hash", {}, {}, {}});
  {
    auto lock = shared.lock();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(check_rate_limit((*lock)->request_counts, "a", 1, T0));
  }
  ASSERT_TRUE(shared.lock());
  try {
    auto lock = shared.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(shared.lock());
  EXPECT_FALSE(shared.lock()) << "poisoning lasts for the rest of the run";
}

}  // namespace
}  // namespace sarovel::api
