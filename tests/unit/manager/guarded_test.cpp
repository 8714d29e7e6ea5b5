#include "manager/guarded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>
#include <vector>

namespace sarovel::manager {
namespace {

using namespace std::chrono_literals;
using List = Guarded<std::vector<int>>;

// Reaching the value through the temporary guard would release the mutex at the end of the full
// expression: in `for (int v : list.lock()->...)` before the loop body runs. Both forms are refused.
template <typename G>
concept ArrowOnTemporaryGuard = requires(G& guarded) { guarded.lock()->size(); };
template <typename G>
concept StarOnTemporaryGuard = requires(G& guarded) { *guarded.lock(); };
template <typename G>
concept ArrowOnMovedGuard = requires(typename G::Locked& held) { std::move(held)->size(); };
template <typename G>
concept NamedGuardReachesTheValue = requires(typename G::Locked& held, const typename G::Locked& fixed) {
  held->size();
  *held;
  fixed->push_back(1);
  (*fixed).clear();
};

static_assert(!ArrowOnTemporaryGuard<List>);
static_assert(!StarOnTemporaryGuard<List>);
static_assert(!ArrowOnMovedGuard<List>);
static_assert(NamedGuardReachesTheValue<List>);

TEST(Guarded, ANamedGuardHoldsTheMutexUntilItGoes) {
  List list(std::vector<int>{1, 2});
  std::future<std::size_t> reader;
  {
    auto held = list.lock();
    held->push_back(3);
    reader = std::async(std::launch::async, [&] {
      auto other = list.lock();
      return other->size();
    });
    EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout) << "another thread got in while held";
    int sum = 0;
    for (int v : *held) sum += v;
    EXPECT_EQ(sum, 6);
  }
  EXPECT_EQ(reader.get(), 3u);
}

}  // namespace
}  // namespace sarovel::manager
