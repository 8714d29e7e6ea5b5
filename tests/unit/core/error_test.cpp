/*
 * Checks the error helpers: an errno becomes a message ending in "(os error N)", nested
 * with_context calls build a chain listed outermost first down to the OS message, and with_context
 * returns the callable's value when nothing throws.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace sarovel {
namespace {

TEST(Error, OsErrorText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  const Error e = os_error(EACCES);
  EXPECT_EQ(e.os_errno(), EACCES);
  EXPECT_STREQ(e.what(), "Permission denied (os error 13)");
}

TEST(Error, ContextBuildsChainOutermostFirst) {
  try {
    with_context("Could not read manager.json", [] {
      with_context("Could not open file", [] { throw_os_error(ENOENT); });
    });
    // Reached only if the inner throw did not propagate out through both with_context layers.
    FAIL() << "expected a throw";
  } catch (const std::exception& e) {
    EXPECT_EQ(error_chain(e), (std::vector<std::string>{"Could not read manager.json", "Could not open file",
                                                        "No such file or directory (os error 2)"}));
    EXPECT_EQ(outermost_message(e), "Could not read manager.json");
    // The errno is still found from the outermost exception, whose own message is only a context.
    EXPECT_EQ(chain_os_errno(e), ENOENT);
  }
}

TEST(Error, WithContextPassesValuesThrough) {
  EXPECT_EQ(with_context("unused", [] { return 42; }), 42);
}

}  // namespace
}  // namespace sarovel
