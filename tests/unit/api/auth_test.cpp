#include "api/auth.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "config/ids.hpp"

namespace sarovel::api {
using config::sha256_hex;

namespace {

using std::chrono::seconds;

const Instant T0 = Instant{} + std::chrono::hours(100);

TEST(RateLimit, FixedWindowFromFirstHitAndFreshCountAfterSixtySeconds) {
  RateMap map;
  for (std::uint32_t i = 1; i <= 240; ++i)
    EXPECT_TRUE(check_rate_limit(map, "10.0.0.1", 240, T0 + seconds((i - 1) * 59 / 239)));
  EXPECT_FALSE(check_rate_limit(map, "10.0.0.1", 240, T0 + seconds(59)));
  EXPECT_EQ(map.windows.at("10.0.0.1").count, 241u) << "refused hits are still counted";
  // The window runs from the first hit, however busy the client stays.
  EXPECT_TRUE(check_rate_limit(map, "10.0.0.1", 240, T0 + seconds(60)));
  EXPECT_EQ(map.windows.at("10.0.0.1").count, 1u);
  EXPECT_EQ(map.windows.at("10.0.0.1").started, T0 + seconds(60));
}

TEST(RateLimit, FamiliesAndClientsAreCountedApart) {
  RateMap map;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(check_rate_limit(map, "127.0.0.1", 5, T0));
  EXPECT_FALSE(check_rate_limit(map, "127.0.0.1", 5, T0));
  EXPECT_TRUE(check_rate_limit(map, "::ffff:127.0.0.1", 5, T0));
  EXPECT_TRUE(check_rate_limit(map, "127.0.0.2", 5, T0));
}

TEST(RateLimit, FullMapRefusesNewClientsUntilAWindowRunsOut) {
  RateMap map;
  for (std::size_t i = 0; i < MAX_RATE_CLIENTS; ++i) {
    ASSERT_TRUE(check_rate_limit(map, "c" + std::to_string(i), 240, T0 + seconds(i == 0 ? 0 : 10)));
  }
  EXPECT_FALSE(check_rate_limit(map, "newcomer", 240, T0 + seconds(59)));
  EXPECT_FALSE(map.windows.contains("newcomer"));
  EXPECT_TRUE(check_rate_limit(map, "c5", 240, T0 + seconds(59))) << "tracked clients still count";
  EXPECT_EQ(map.windows.at("c5").count, 2u);
  // Client c0's window began at T0: at T0+60 it is pruned and the newcomer gets its place.
  EXPECT_TRUE(check_rate_limit(map, "newcomer", 240, T0 + seconds(60)));
  EXPECT_FALSE(map.windows.contains("c0"));
}

// A window opened with an earlier clock reading than the last check's (a thread that read the clock
// before it got the lock) still runs out on time: its end moves the next sweep forward.
TEST(RateLimit, AWindowOpenedWithAnEarlierReadingStillRunsOutOnTime) {
  RateMap map;
  ASSERT_TRUE(check_rate_limit(map, "a", 240, T0 + seconds(20)));
  ASSERT_TRUE(check_rate_limit(map, "b", 240, T0 + seconds(30)));
  ASSERT_TRUE(check_rate_limit(map, "early", 240, T0 + seconds(1)));
  ASSERT_TRUE(check_rate_limit(map, "early", 240, T0 + seconds(60)));
  EXPECT_EQ(map.windows.at("early").count, 2u);
  EXPECT_TRUE(check_rate_limit(map, "early", 240, T0 + seconds(61)));
  EXPECT_EQ(map.windows.at("early").count, 1u) << "the window that began at T0+1 ran out at T0+61";
  EXPECT_EQ(map.windows.at("early").started, T0 + seconds(61));
  EXPECT_TRUE(map.windows.contains("a"));
  EXPECT_TRUE(check_rate_limit(map, "b", 240, T0 + seconds(80)));
  EXPECT_FALSE(map.windows.contains("a"));
  EXPECT_EQ(map.windows.at("b").count, 2u);
}

TEST(RateLimit, CountSaturatesAndStaysRefused) {
  RateMap map;
  map.windows["x"] = RateWindow{T0, std::numeric_limits<std::uint32_t>::max()};
  EXPECT_FALSE(check_rate_limit(map, "x", std::numeric_limits<std::uint32_t>::max() - 1, T0 + seconds(30)));
  EXPECT_EQ(map.windows.at("x").count, std::numeric_limits<std::uint32_t>::max());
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
    (*lock)->request_counts.windows["a"] = RateWindow{T0, 1};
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
