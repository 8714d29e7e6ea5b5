#include "cli/tls_provider.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "config/ids.hpp"

namespace sarovel::cli {
namespace {

// A process that loads the provider and fetches a digest from it, as the manager does, leaves nothing of
// either behind at exit. The figure is in the sanitizer build (scripts/asan.sh): there LeakSanitizer
// checks the child's heap at its exit and makes its status non-zero for anything still held.
TEST(TlsProvider, LeavesNothingHeldAtExit) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    install_tls_provider();
    install_tls_provider();
    const bool digest = config::sha256_hex("abc").starts_with("ba7816bf");
    std::exit(digest ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace sarovel::cli
