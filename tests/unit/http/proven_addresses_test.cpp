// The list of addresses whose requests passed authentication: bounded, oldest proof dropped first,
// each address proven for its window after its last proof.

#include "http/proven_addresses.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sarovel::http {
namespace {

using namespace std::chrono_literals;
using Clock = ProvenAddresses::Clock;

TEST(ProvenAddresses, AnAddressIsProvenForItsWindowAfterItsLastProof) {
  ProvenAddresses proven(4, 10s);
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(proven.contains("127.0.0.1", t0));
  proven.note("127.0.0.1", t0);
  EXPECT_TRUE(proven.contains("127.0.0.1", t0 + 9s));
  EXPECT_FALSE(proven.contains("127.0.0.1", t0 + 10s));
  EXPECT_FALSE(proven.contains("127.0.0.2", t0));
  // A later proof renews the window; an earlier one does not shorten it.
  proven.note("127.0.0.1", t0 + 8s);
  proven.note("127.0.0.1", t0 + 1s);
  EXPECT_TRUE(proven.contains("127.0.0.1", t0 + 17s));
  EXPECT_FALSE(proven.contains("127.0.0.1", t0 + 18s));
  // IPv4 and IPv6 texts never meet.
  proven.note("::1", t0);
  EXPECT_FALSE(proven.contains("::ffff:127.0.0.1", t0));
  EXPECT_TRUE(proven.contains("::1", t0));
}

TEST(ProvenAddresses, TheListIsBoundedAndDropsTheProofLongestAgo) {
  ProvenAddresses proven(3, 100s);
  const Clock::time_point t0 = Clock::now();
  proven.note("10.0.0.1", t0);
  proven.note("10.0.0.2", t0 + 1s);
  proven.note("10.0.0.3", t0 + 2s);
  proven.note("10.0.0.1", t0 + 3s);  // renewed: now 10.0.0.2 is the proof longest ago
  proven.note("10.0.0.4", t0 + 4s);
  EXPECT_EQ(proven.size(), 3u);
  EXPECT_FALSE(proven.contains("10.0.0.2", t0 + 4s));
  for (const char* ip : {"10.0.0.1", "10.0.0.3", "10.0.0.4"}) EXPECT_TRUE(proven.contains(ip, t0 + 4s)) << ip;

  // A crowd of new addresses never grows the list; what it pushes out is proven again by its next proof.
  for (int i = 0; i < 1000; ++i)
    proven.note("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), t0 + 5s);
  EXPECT_EQ(proven.size(), 3u);
  EXPECT_FALSE(proven.contains("10.0.0.1", t0 + 5s));
  proven.note("10.0.0.1", t0 + 6s);
  EXPECT_TRUE(proven.contains("10.0.0.1", t0 + 6s));
  EXPECT_EQ(proven.size(), 3u);
}

}  // namespace
}  // namespace sarovel::http
