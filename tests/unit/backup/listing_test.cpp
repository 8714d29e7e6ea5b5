// The order in which snapshots are listed.

#include "backup/listing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sarovel::backup {
namespace {

TEST(Snapshots, EqualTimesKeepTheListingOrder) {
  std::vector<backup::Snapshot> snapshots(3);
  // Random ids make each snapshot distinguishable after sorting, since two of them share one
  // created_at.
  for (auto& s : snapshots) s.id = config::Uuid::random_v4();
  snapshots[0].created_at = "2025-01-01T00:00:00Z";
  snapshots[1].created_at = "2025-02-01T00:00:00Z";
  snapshots[2].created_at = "2025-01-01T00:00:00Z";
  std::vector<backup::Snapshot> sorted = snapshots;
  backup::sort_snapshots(sorted);
  // Newest first: the February snapshot leads, and the two equal January times keep their input
  // order, index 0 before index 2.
  EXPECT_EQ(sorted[0].id, snapshots[1].id);
  EXPECT_EQ(sorted[1].id, snapshots[0].id);
  EXPECT_EQ(sorted[2].id, snapshots[2].id);
}

}  // namespace
}  // namespace sarovel::backup
