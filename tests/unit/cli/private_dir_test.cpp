/*
 * Tests restrict_data_dir_acl on directories under a fresh mkdtemp root that the fixture removes
 * afterwards. A directory the caller owns must end at mode 0700 with no access or default POSIX
 * ACL left. A symlink, a plain file, a missing path or a directory of another owner must be
 * refused with a two-message error chain and left unchanged. chain_of turns a thrown error into
 * its message chain, which is empty when nothing was thrown.
 */
#include "cli/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/error.hpp"

namespace sarovel::cli {
namespace {

namespace fs = std::filesystem;

class PrivateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/sarovel-private-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps teardown from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// A POSIX access ACL in the kernel's extended-attribute form granting user `uid` full access.
std::vector<char> acl_granting(std::uint32_t uid) {
  struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
  };
  const std::uint32_t header = 2;
  const Entry entries[] = {{0x01, 7, ~0u}, {0x02, 7, uid}, {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}};
  // A 4-byte header followed by five 8-byte entries gives a 44-byte value.
  std::vector<char> out(sizeof header + sizeof entries);
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + sizeof header, entries, sizeof entries);
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 07777 rather than 0777 keeps the setuid, setgid and sticky bits, so a setgid bit
  // left over from the chmod below would fail the 0700 check.
  return st.st_mode & 07777;
}

std::vector<std::string> chain_of(const fs::path& path) {
  try {
    restrict_data_dir_acl(path);
  } catch (const std::exception& e) {
    return error_chain(e);
  }
  return {};
}

TEST_F(PrivateDir, ForcesMode0700AndRemovesAcls) {
  const fs::path dir = root / "data";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  // chmod after mkdir sets the exact bits regardless of umask; the setgid bit shows that special
  // bits are cleared too, not only the permission bits.
  ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
  const auto acl = acl_granting(4242);
  // Both ACLs must be accepted to count as set; if the file system refuses them, the mode is still
  // checked and the test then skips.
  const bool acls = ::setxattr(dir.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0 &&
                    ::setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) == 0;

  restrict_data_dir_acl(dir);

  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    errno = 0;
    EXPECT_EQ(::getxattr(dir.c_str(), name, nullptr, 0), -1) << name;
    // ENODATA means the attribute is gone, and ENOTSUP means the file system keeps no such
    // attributes at all.
    EXPECT_TRUE(errno == ENODATA || errno == ENOTSUP) << name;
  }
  if (!acls) GTEST_SKIP() << "this file system keeps no POSIX ACLs; only the mode was checked";
}

TEST_F(PrivateDir, RefusesWhatIsNotTheNewDirectory) {
  const fs::path dir = root / "real";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // A link to a real directory checks that the target is never followed.
  fs::create_directory_symlink(dir, root / "link");
  {
    std::FILE* f = std::fopen((root / "file").c_str(), "w");
    std::fclose(f);
  }
  for (const char* name : {"link", "file", "missing"}) {
    const auto chain = chain_of(root / name);
    ASSERT_EQ(chain.size(), 2u) << name;
    EXPECT_EQ(chain[0], "Could not restrict manager data ACL");
    EXPECT_NE(chain[1].find("(os error "), std::string::npos) << chain[1];
  }
  // The link's target was left as it was.
  EXPECT_EQ(mode_of(dir), 0755u);
}

TEST_F(PrivateDir, RefusesADirectoryOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another account";
  const fs::path dir = root / "theirs";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // Giving the directory to an unused id needs root; the cause must name that id.
  ASSERT_EQ(::chown(dir.c_str(), 54321, 54321), 0);
  const auto chain = chain_of(dir);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "Could not restrict manager data ACL");
  EXPECT_NE(chain[1].find("54321"), std::string::npos) << chain[1];
  EXPECT_EQ(mode_of(dir), 0755u);
}

}  // namespace
}  // namespace sarovel::cli
