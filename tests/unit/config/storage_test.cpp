/*
 * Unit tests for the storage helpers that guard a manager's data directory. The helpers covered
 * are link and special-file refusal, atomic writes, size-limited reads, private directory
 * creation, non-replacing moves, tree removal confined to a root, and the data-directory lock.
 * Each test builds a scratch tree under a TempDir, calls one helper, and checks two things: the
 * message it throws, captured by message_of and empty when nothing is thrown, and what is left on
 * disk. StorageSteps observes each flush, rename, unlink and check the helpers report, so tests
 * can pin down the order of durable steps or inject a failure or a race at one exact step.
 */
#include "config/storage.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "core/error.hpp"
#include "support/data_dir.hpp"
#include "support/immutable.hpp"
#include "support/special_files.hpp"
#include "support/storage_steps.hpp"

extern char** environ;

namespace sarovel::config {
namespace {

using testing::TempDir;

using testing::make_socket;
using testing::message_of;
using testing::StorageSteps;
using Lines = std::vector<std::string>;

// Writes fixtures through an ordinary stream, so the tree a test starts from does not depend on
// write_atomic, the code under test.
void write_plain(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, because
// the failed stream yields an empty range.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts direct entries, hidden ones included; tests use it to prove no temporary file or stray
// entry was left behind.
std::size_t entry_count(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Keeps only the permission, setuid, setgid and sticky bits (mask 07777), dropping the file-type
// bits so the result compares directly with values like 0600. A failing stat is recorded as a test
// failure, and the zero-initialised stat then yields 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Fixed refusal texts: the first for symbolic links, the second for FIFOs and sockets, as the
// expectations below show.
constexpr const char* SYMLINK = "Symbolic links are not allowed in manager storage";
constexpr const char* REPARSE = "Reparse points are not allowed in manager storage";

// Only the final component is classified, without following it. Regular files, directories and
// missing paths pass, while a link to either kind, or a FIFO, is refused.
TEST(RejectLinks, ClassifiesLastComponent) {
  TempDir t;
  write_plain(t / "file", "x");
  fs::create_directory(t / "dir");
  fs::create_symlink(t / "file", t / "link");
  fs::create_directory_symlink(t / "dir", t / "dirlink");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(message_of([&] { reject_links(t / "file"); }), "");
  EXPECT_EQ(message_of([&] { reject_links(t / "dir"); }), "");
  EXPECT_EQ(message_of([&] { reject_links(t / "missing"); }), "");
  EXPECT_EQ(message_of([&] { reject_links(t / "link"); }), SYMLINK);
  EXPECT_EQ(message_of([&] { reject_links(t / "dirlink"); }), SYMLINK);
  EXPECT_EQ(message_of([&] { reject_links(t / "fifo"); }), REPARSE);
  // Earlier components are resolved as usual: a file reached through a linked directory passes.
  write_plain(t / "dir" / "inner", "y");
  EXPECT_EQ(message_of([&] { reject_links(t / "dirlink" / "inner"); }), "");
}

TEST(WriteAtomic, ReplacesCreatesAndLeavesNothingBehind) {
  TempDir t;
  const mode_t old_umask = ::umask(0277);  // would strip the owner's write and execute bits
  write_atomic(t / "a.json", "first");
  write_atomic(t / "a.json", "second");
  write_atomic(t / "tool", "#!/bin/sh\n", FileMode::executable);
  ::umask(old_umask);
  // Under umask 0277 a plain create would give 0600 & 0500 = 0400 and 0700 & 0500 = 0500. Seeing
  // 0600 and 0700 shows the mode is set independently of the umask.
  EXPECT_EQ(slurp(t / "a.json"), "second");
  EXPECT_EQ(mode_of(t / "a.json"), 0600u);
  EXPECT_EQ(mode_of(t / "tool"), 0700u);
  // Two entries, a.json and tool: none of the three writes left a temporary file.
  EXPECT_EQ(entry_count(t.path()), 2u);
}

// A link as the target is refused before anything is written, so the linked file keeps its bytes
// and the link stays a link. A missing parent directory surfaces as the plain OS error text.
TEST(WriteAtomic, RefusesLinksAndMissingDirectoriesWithoutSideEffects) {
  TempDir t;
  write_plain(t / "target", "keep");
  fs::create_symlink(t / "target", t / "link");
  EXPECT_EQ(message_of([&] { write_atomic(t / "link", "new"); }), SYMLINK);
  EXPECT_EQ(slurp(t / "target"), "keep");
  EXPECT_TRUE(fs::is_symlink(t / "link"));
  EXPECT_EQ(message_of([&] { write_atomic(t / "nodir" / "x", "new"); }),
            "No such file or directory (os error 2)");
  // Only target and link remain: neither refused call created a temporary file.
  EXPECT_EQ(entry_count(t.path()), 2u);
}

// Renaming a file onto a non-empty directory fails, which forces the failure to come after the
// temporary file already exists.
TEST(WriteAtomic, FailedRenameKeepsTargetAndRemovesTemporary) {
  TempDir t;
  fs::create_directory(t / "occupied");
  write_plain(t / "occupied" / "x", "");
  const std::string message = message_of([&] { write_atomic(t / "occupied", "bytes"); });
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix; the OS reason follows
  // it.
  EXPECT_EQ(message.rfind("Atomic write failed: ", 0), 0u) << message;
  EXPECT_TRUE(fs::is_directory(t / "occupied"));
  // Only the directory remains, so the temporary file was removed after the failed rename.
  EXPECT_EQ(entry_count(t.path()), 1u);
}

// Two 64 KiB contents alternate through 100 writes while this thread keeps reading; any read
// matching neither would be a torn write.
TEST(WriteAtomic, ReadersSeeOldOrNewNeverAMixture) {
  TempDir t;
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  write_atomic(t / "f", a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) write_atomic(t / "f", i % 2 ? a : b);
    stop = true;
  });
  // EXPECT and break, never ASSERT: returning with the writer still joinable would end the process.
  while (!stop) {
    // The 1 MiB limit (1 << 20) is far above 64 KiB, so a size refusal can never be mistaken for a
    // mixture.
    const std::string seen = read_limited_file(t / "f", 1 << 20);
    if (seen != a && seen != b) {
      ADD_FAILURE() << "a mixture of " << seen.size() << " bytes";
      break;
    }
  }
  writer.join();
}

// What survives a power loss depends on this order: the data reaches the disk before the new name
// points at it, and the directory holding the new name is flushed after the rename.
TEST(DurableSteps, EachChangeFlushesInTheOrderDurabilityNeeds) {
  TempDir t;
  fs::create_directories(t / "a" / "moved" / "deep");
  write_plain(t / "a" / "moved" / "deep" / "f", "x");
  fs::create_directory(t / "b");
  write_plain(t / "loose", "x");
  struct Case {
    const char* name;
    std::function<void()> change;
    Lines steps;
  };
  // The cases share one tree and run in order: the move within b and the tree removal act on what
  // the previous case left. A cross-directory move flushes the destination before the source. A
  // tree removal deletes bottom-up after its check and then flushes the parent.
  const Case cases[] = {
      {"atomic write",
       [&] { write_atomic(t / "b" / "x.json", "{}"); },
       {"file_flush b/*.tmp", "rename b/*.tmp -> b/x.json", "directory_flush b"}},
      {"move between directories",
       [&] { move_directory(t / "a" / "moved", t / "b" / "moved"); },
       {"rename a/moved -> b/moved", "directory_flush b", "directory_flush a"}},
      {"move within a directory",
       [&] { move_directory(t / "b" / "moved", t / "b" / "renamed"); },
       {"rename b/moved -> b/renamed", "directory_flush b"}},
      {"tree removal",
       [&] { remove_inside_storage(t / "b", t / "b" / "renamed"); },
       {"cleanup_checked b/renamed", "unlink b/renamed/deep/f", "remove_directory b/renamed/deep",
        "remove_directory b/renamed", "directory_flush b"}},
      {"file removal", [&] { remove_storage_file(t / "loose"); }, {"unlink loose"}},
  };
  for (const auto& c : cases) {
    // Constructed inside the loop, so each case's lines start empty and the recorder is gone
    // before the next case.
    StorageSteps steps(t.path());
    c.change();
    EXPECT_EQ(steps.lines(), c.steps) << c.name;
  }
}

// A change stopped at any step leaves the target whole: the old contents or the new, never a part.
TEST(DurableSteps, AtomicWriteStoppedAtEachStepLeavesOldOrNew) {
  TempDir t;
  const std::string old_text(100'000, 'o');
  const std::string new_text(100'000, 'n');
  // Each pass restores the old contents first, then interrupts the new write at one step by
  // throwing from the observer.
  for (const auto stop_at : {StorageStep::file_flush, StorageStep::rename, StorageStep::directory_flush}) {
    write_atomic(t / "f", old_text);
    bool stopped = false;
    {
      StorageSteps steps(t.path(), [&](const StorageEvent& e) {
        if (e.step == stop_at) {
          stopped = true;
          // Thrown from the observer, so the helper sees it exactly as if that step had failed.
          throw Error("stopped here");
        }
      });
      const std::string message = message_of([&] { write_atomic(t / "f", new_text); });
      // A stop at the final flush comes after the rename, which is then not yet durable: the write
      // fails although the target already shows the new contents.
      EXPECT_EQ(message, stop_at == StorageStep::directory_flush ? "Atomic write failed: stopped here"
                                                                 : "stopped here");
    }
    EXPECT_TRUE(stopped);
    // Stopped at file_flush or rename, the rename has not happened and the old text remains.
    // Stopped at directory_flush, the rename is done and the new text shows.
    EXPECT_EQ(slurp(t / "f"), stop_at == StorageStep::directory_flush ? new_text : old_text);
    EXPECT_EQ(entry_count(t.path()), 1u) << "the temporary file is removed";
  }
}

// 128 bytes under limit 128 pass and 129 fail, so the limit is inclusive. A limit of 0 still reads
// an empty file.
TEST(ReadLimitedFile, LimitsAndFileKinds) {
  TempDir t;
  write_plain(t / "128", std::string(128, 'x'));
  write_plain(t / "129", std::string(129, 'x'));
  fs::create_directory(t / "dir");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  fs::create_symlink(t / "128", t / "link");
  EXPECT_EQ(read_limited_file(t / "128", 128).size(), 128u);
  EXPECT_EQ(message_of([&] { read_limited_file(t / "129", 128); }), "File exceeds its size limit");
  EXPECT_EQ(message_of([&] { read_limited_file(t / "missing", 128); }),
            "No such file or directory (os error 2)");
  EXPECT_EQ(message_of([&] { read_limited_file(t / "dir", 128); }), "Expected a regular file");
  // A FIFO must neither hang the read nor be read.
  EXPECT_EQ(message_of([&] { read_limited_file(t / "fifo", 128); }), REPARSE);
  // The link is refused, not followed to the 128-byte file.
  EXPECT_EQ(message_of([&] { read_limited_file(t / "link", 128); }), SYMLINK);
  write_plain(t / "empty", "");
  EXPECT_EQ(read_limited_file(t / "empty", 0), "");
}

// Under umask 0022 the new directory still comes out 0700. An existing directory's 0750 is left as
// it is, so the mode is only set on creation.
TEST(EnsureDirectory, CreatesOneLevelPrivately) {
  TempDir t;
  const mode_t old_umask = ::umask(0022);
  ensure_directory(t / "new");
  ::umask(old_umask);
  EXPECT_EQ(mode_of(t / "new"), 0700u);
  ::chmod((t / "new").c_str(), 0750);
  ensure_directory(t / "new");  // existing: untouched
  EXPECT_EQ(mode_of(t / "new"), 0750u);
  write_plain(t / "file", "");
  EXPECT_EQ(message_of([&] { ensure_directory(t / "file"); }), "Expected a directory");
  // Only one level is created: a missing parent is reported as the OS error, not created.
  EXPECT_EQ(message_of([&] { ensure_directory(t / "a" / "b"); }), "No such file or directory (os error 2)");
  fs::create_directory_symlink(t / "new", t / "link");
  EXPECT_EQ(message_of([&] { ensure_directory(t / "link"); }), SYMLINK);
}

// An existing destination is refused even when empty, and the source stays where it was.
TEST(MoveDirectory, NeverReplaces) {
  TempDir t;
  fs::create_directory(t / "src");
  write_plain(t / "src" / "f", "1");
  fs::create_directory(t / "empty");
  EXPECT_EQ(message_of([&] { move_directory(t / "src", t / "empty"); }),
            "Refusing to replace existing directory");
  EXPECT_TRUE(fs::exists(t / "src" / "f"));
  EXPECT_TRUE(fs::is_empty(t / "empty"));
  move_directory(t / "src", t / "dst");
  EXPECT_EQ(slurp(t / "dst" / "f"), "1");
  EXPECT_FALSE(fs::exists(t / "src"));
  fs::create_directory_symlink(t / "dst", t / "link");
  // A link as the source is refused rather than moved.
  EXPECT_EQ(message_of([&] { move_directory(t / "link", t / "other"); }), SYMLINK);
}

// A link is refused rather than unlinked. Removing an already removed file reports the OS error
// instead of succeeding quietly.
TEST(RemoveStorageFile, DeletesOneFileOnly) {
  TempDir t;
  write_plain(t / "f", "");
  fs::create_symlink(t / "f", t / "link");
  EXPECT_EQ(message_of([&] { remove_storage_file(t / "link"); }), SYMLINK);
  remove_storage_file(t / "f");
  EXPECT_FALSE(fs::exists(t / "f"));
  EXPECT_EQ(message_of([&] { remove_storage_file(t / "f"); }), "No such file or directory (os error 2)");
}

TEST(RemoveInsideStorage, LexicalAndCanonicalChecks) {
  TempDir t;
  const fs::path root = t / "root";
  fs::create_directories(root / "child" / "deeper");
  fs::create_directory(t / "Root");
  fs::create_directory(t / "Root" / "child");
  struct Case {
    fs::path target;
    const char* message;
  };
  // Refused: the root itself, a grandchild of root, a child of the sibling Root whose name differs
  // only in case, and root/.. . A missing direct child counts as nothing to remove.
  const Case cases[] = {
      {root, "Unsafe cleanup path"},
      {root / "child" / "deeper", "Unsafe cleanup path"},
      {t / "Root" / "child", "Unsafe cleanup path"},
      {root / "..", "Unsafe cleanup path"},
      {root / "missing", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of([&] { remove_inside_storage(root, c.target); }), c.message) << c.target;
  // The refusals deleted nothing.
  EXPECT_TRUE(fs::exists(root / "child" / "deeper"));

  // A linked root or target is refused before anything is resolved.
  fs::create_directory(t / "elsewhere");
  fs::create_directory(t / "elsewhere" / "victim");
  // hop is a link inside root to a directory outside, so following it would reach
  // elsewhere/victim.
  fs::create_directory_symlink(t / "elsewhere", root / "hop");
  EXPECT_EQ(message_of([&] { remove_inside_storage(root / "hop", root / "hop" / "victim"); }), SYMLINK);
  EXPECT_EQ(message_of([&] { remove_inside_storage(root, root / "hop"); }), SYMLINK);
  EXPECT_TRUE(fs::exists(t / "elsewhere" / "victim"));

  // Trailing separators do not change what the paths name.
  remove_inside_storage(root.string() + "/", root / "child");
  // A root given with a trailing slash is accepted and its direct child removed.
  EXPECT_FALSE(fs::exists(root / "child"));
}


// What a community server may leave in its directory: links (to a file and a directory outside, and
// dangling), a socket, a FIFO, a device node. Each is unlinked as itself; nothing outside is touched.
TEST(RemoveInsideStorage, LinksAndSpecialFilesInsideAreUnlinkedNeverFollowed) {
  TempDir t;
  const fs::path root = t / "root";
  const fs::path tmp = root / "victim" / "a" / "tmp";
  fs::create_directories(tmp);
  write_plain(root / "victim" / "top.txt", "x");
  fs::create_directory(t / "outside");
  write_plain(t / "outside" / "precious", "keep");
  fs::create_directory_symlink(t / "outside", tmp / "dirlink");
  fs::create_symlink(t / "outside" / "precious", tmp / "filelink");
  fs::create_symlink(t / "nowhere", tmp / "dangling");
  make_socket(tmp / "control.sock");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // Making a character device usually needs privilege; the outcome is kept so the test can still
  // check everything else before reporting a skip.
  const bool device = ::mknod((tmp / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  remove_inside_storage(root, root / "victim");
  // symlink_status does not follow links, so this proves the victim entry itself is gone, not
  // merely unreachable.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "victim")));
  EXPECT_EQ(slurp(t / "outside" / "precious"), "keep");
  // outside still holds exactly precious: nothing reached through dirlink or filelink was removed.
  EXPECT_EQ(entry_count(t / "outside"), 1u);
  if (!device) GTEST_SKIP() << "device nodes cannot be made here; the rest passed";
}

// The target itself must be a directory or file of ours: a link or special file in its place is refused
// and stays.
TEST(RemoveInsideStorage, LinkOrSpecialFileAsTheTargetIsRefused) {
  TempDir t;
  const fs::path root = t / "root";
  fs::create_directories(root);
  fs::create_directory(t / "outside");
  fs::create_directory_symlink(t / "outside", root / "link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  make_socket(root / "sock");
  EXPECT_EQ(message_of([&] { remove_inside_storage(root, root / "link"); }), SYMLINK);
  EXPECT_EQ(message_of([&] { remove_inside_storage(root, root / "fifo"); }), REPARSE);
  EXPECT_EQ(message_of([&] { remove_inside_storage(root, root / "sock"); }), REPARSE);
  // check_removal_target refuses a link the same way. For a missing target it returns false
  // instead of throwing.
  EXPECT_EQ(message_of([&] { check_removal_target(root, root / "link"); }), SYMLINK);
  // link, fifo and sock all remain.
  EXPECT_EQ(entry_count(root), 3u);
  EXPECT_TRUE(fs::exists(t / "outside"));
  EXPECT_FALSE(check_removal_target(root, root / "missing"));
}

// Nesting is no reason to refuse: a tree deeper than the descriptor limit and PATH_MAX would allow to
// walk with one descriptor or one path per level is removed.
TEST(RemoveInsideStorage, NestingOfAnyDepthIsRemoved) {
  TempDir t;
  const fs::path root = t / "root";
  fs::create_directories(root / "deep");
  // 400 levels of 40-character names: about 16,000 bytes of path, built one level at a time.
  constexpr int LEVELS = 400;
  const std::string level(40, 'd');
  // Built with mkdirat relative to the previous level's descriptor, so no full path of about
  // 16,000 bytes is ever passed to the kernel.
  int fd = ::open((root / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < LEVELS; ++i) {
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0700), 0);
    // A leaf file at levels 0, 50, …, 350, eight in all, so the walk removes files as well as
    // directories.
    if (i % 50 == 0) {
      const int file = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(file, 0);
      ::close(file);
    }
    // The parent descriptor is closed before the new one is checked, so at most one directory
    // descriptor stays open.
    const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  // Fewer descriptors than levels.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // 128 descriptors against 400 levels: a walk keeping one open per level would run out.
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::string error = message_of([&] { remove_inside_storage(root, root / "deep"); });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The walk succeeds under the lowered limit and the whole tree is gone.
  EXPECT_EQ(error, "");
  EXPECT_FALSE(fs::exists(root / "deep"));
}

// A server's read-only directories (a cache unpacked 0555, or 0000) are emptied all the same.
TEST(RemoveInsideStorage, ReadOnlyDirectoriesInsideAreRemoved) {
  // Mode 0 keeps an unprivileged owner from listing sealed, and mode 0555 keeps it from deleting
  // entries in cache; victim is expected gone anyway.
  TempDir t;
  const fs::path root = t / "root";
  fs::create_directories(root / "victim" / "cache" / "sealed");
  write_plain(root / "victim" / "cache" / "file", "x");
  write_plain(root / "victim" / "cache" / "sealed" / "file", "x");
  ASSERT_EQ(::chmod((root / "victim" / "cache" / "sealed").c_str(), 0), 0);
  ASSERT_EQ(::chmod((root / "victim" / "cache").c_str(), 0555), 0);
  remove_inside_storage(root, root / "victim");
  EXPECT_FALSE(fs::exists(root / "victim"));
}

// A file that cannot be removed (immutable) stops the removal with the OS error, naming the file.
TEST(RemoveInsideStorage, AFileThatCannotBeRemovedIsNamed) {
  TempDir t;
  const fs::path root = t / "root";
  fs::create_directories(root / "victim" / "tmp");
  write_plain(root / "victim" / "tmp" / "locked", "x");
  const testing::ImmutableFile locked(root / "victim" / "tmp" / "locked");
  if (!locked.set()) GTEST_SKIP() << "this file system or user cannot set the immutable attribute";
  std::string rendered;
  try {
    remove_inside_storage(root, root / "victim");
  } catch (const std::exception& e) {
    // Renders the error as the OS message followed by the path it names.
    rendered = outermost_message(e);
  }
  // The path named is the canonical one, hence fs::canonical(root) in the expectation.
  EXPECT_EQ(rendered, "Operation not permitted (os error 1): " +
                          (fs::canonical(root) / "victim" / "tmp" / "locked").string());
  // The immutable file survives the failed removal.
  EXPECT_TRUE(fs::exists(root / "victim" / "tmp" / "locked"));
}

// Refusals keep their fixed message; the error names the path, relative to the data directory while
// this process holds its lock, and error lines show it after the message.
TEST(StorageRefusals, NameThePathRelativeToTheLockedDataDirectory) {
  TempDir t;
  fs::create_directories(t / "instances" / "x" / "tmp");
  fs::create_symlink(t / "elsewhere", t / "instances" / "x" / "tmp" / "link");
  ASSERT_EQ(::mkfifo((t / "instances" / "x" / "fifo").c_str(), 0600), 0);
  // Yields what() and the rendered message of the refusal, or two empty strings when reject_links
  // does not throw.
  const auto refusal = [&](const fs::path& path) -> std::pair<std::string, std::string> {
    try {
      reject_links(path);
    } catch (const Error& e) {
      return {e.what(), outermost_message(e)};
    }
    return {};
  };
  const fs::path link = t / "instances" / "x" / "tmp" / "link";
  // Without a lock, what() is the bare fixed message and the rendered form appends the full path.
  EXPECT_EQ(refusal(link), std::pair(std::string(SYMLINK), std::string(SYMLINK) + ": " + link.string()));
  {
    // While this lock is held, refusals render their path relative to t.
    LockFile held = lock_data_dir(t.path());
    EXPECT_EQ(refusal(link).second, std::string(SYMLINK) + ": instances/x/tmp/link");
    EXPECT_EQ(refusal(t / "instances" / "x" / "fifo").second, std::string(REPARSE) + ": instances/x/fifo");
    // The chain of a command's error report shows it the same way.
    try {
      with_context("Opening failed", [&] { reject_links(link); });
    } catch (const std::exception& e) {
      EXPECT_EQ(error_chain(e), (std::vector<std::string>{"Opening failed",
                                                          std::string(SYMLINK) + ": instances/x/tmp/link"}));
    }
    // A moved-from LockFile does not end the relative rendering while the moved-to one lives.
    LockFile moved = std::move(held);
    EXPECT_EQ(refusal(link).second, std::string(SYMLINK) + ": instances/x/tmp/link");
  }
  // Both LockFiles are destroyed at the end of the block, and the full path is shown again.
  EXPECT_EQ(refusal(link).second, std::string(SYMLINK) + ": " + link.string());
}

// A directory swapped for a link between the check and the removal is removed as a link: what it
// points to is never entered.
TEST(RemoveInsideStorage, LinkSwappedInAfterTheCheckIsNotFollowed) {
  // The swap happens at two depths: the target itself, and a directory two levels inside it.
  for (const fs::path& swapped : {fs::path("victim"), fs::path("victim/a/b")}) {
    TempDir t;
    const fs::path root = t / "root";
    fs::create_directories(root / "victim" / "a" / "b");
    write_plain(root / "victim" / "a" / "b" / "inside", "x");
    fs::create_directory(t / "outside");
    write_plain(t / "outside" / "precious", "keep");
    bool swapped_in = false;
    // At cleanup_checked, just after the target passes its checks, the chosen entry is moved away
    // and a link to outside takes its place.
    StorageSteps steps(t.path(), [&](const StorageEvent& e) {
      if (e.step != StorageStep::cleanup_checked) return;
      fs::rename(root / swapped, t / "moved-away");
      fs::create_directory_symlink(t / "outside", root / swapped);
      swapped_in = true;
    });
    remove_inside_storage(root, root / "victim");
    ASSERT_TRUE(swapped_in) << swapped;
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "victim"))) << swapped;
    // The linked-to directory and its file are untouched.
    EXPECT_EQ(slurp(t / "outside" / "precious"), "keep") << swapped;
    EXPECT_TRUE(fs::exists(t / "outside")) << swapped;
  }
}

TEST(RemoveInsideStorage, UnreadableTargetIsAnErrorNotSuccess) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempDir t;
  const fs::path root = t / "root";
  fs::create_directories(root / "locked" / "victim");
  ::chmod((root / "locked").c_str(), 0);
  // Any error will do here; what matters is that it is not treated as nothing to remove.
  EXPECT_NE(message_of([&] { remove_inside_storage(root / "locked", root / "locked" / "victim"); }), "");
  ::chmod((root / "locked").c_str(), 0700);
  EXPECT_TRUE(fs::exists(root / "locked" / "victim"));
}

// Only "does not exist" counts as nothing to remove; a target that cannot be examined is an error and
// the tree stays.
TEST(RemoveInsideStorage, TargetThatCannotBeExaminedIsAnError) {
  testing::TempDir t;
  const fs::path root = t / "root";
  fs::create_directories(root);
  // 300 bytes exceed the 255-byte name limit common to Linux file systems, so examining this path
  // fails with a name error rather than "does not exist".
  const std::string long_name(300, 'n');
  EXPECT_EQ(message_of([&] { remove_inside_storage(root, root / long_name); }),
            "File name too long (os error 36)");

  if (::geteuid() != 0) return;  // the unprivileged case has its own test
  // Root reads every directory, so the refused read is made by a child that gave up root.
  fs::create_directories(root / "locked" / "victim" / "inner");
  ::chmod(t.path().c_str(), 0711);
  ::chmod(root.c_str(), 0711);
  ::chmod((root / "locked").c_str(), 0);
  // 0711 on t and root lets the unprivileged child pass through to locked without listing them;
  // mode 0 on locked then refuses the lookup of victim.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child exit codes: 3 means privileges could not be dropped, 1 the expected permission error,
    // 2 any other error, 0 a removal that succeeded.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    try {
      remove_inside_storage(root / "locked", root / "locked" / "victim");
      ::_exit(0);
    } catch (const std::exception& e) {
      ::_exit(std::string(e.what()) == "Permission denied (os error 13)" ? 1 : 2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod((root / "locked").c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 3 means the setup failed, not the helper.
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(fs::exists(root / "locked" / "victim" / "inner"));
}

constexpr const char* OWNED = "Another manager already owns this data directory";

TEST(LockDataDir, SecondLockInThisProcessFails) {
  TempDir t;
  LockFile first = lock_data_dir(t.path());
  try {
    lock_data_dir(t.path());
    FAIL() << "second lock taken";
  } catch (const std::exception& e) {
    // The chain is the fixed message followed by the OS cause of the failed lock attempt.
    const auto chain = error_chain(e);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], OWNED);
    EXPECT_EQ(chain[1], "Resource temporarily unavailable (os error 11)");
  }
  // After release a new lock succeeds; the temporary LockFile is destroyed at once, and
  // manager.lock remains on disk.
  first.release();
  EXPECT_NO_THROW(lock_data_dir(t.path()));
  EXPECT_TRUE(fs::exists(t / "manager.lock"));
}

TEST(LockDataDir, SecondLockInAChildProcessFails) {
  TempDir t;
  LockFile held = lock_data_dir(t.path());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 3;
    try {
      lock_data_dir(t.path());
      code = 0;
    } catch (const std::exception& e) {
      // Exit 1 means the child saw the lock held by its parent, 0 that it took the lock anyway, 2
      // that some other error occurred.
      code = std::string(e.what()) == OWNED ? 1 : 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(LockDataDir, SpawnedChildDoesNotKeepTheLock) {
  TempDir t;
  LockFile held = lock_data_dir(t.path());
  pid_t child = 0;
  const char* argv[] = {"sleep", "5", nullptr};
  // The spawned program runs on after the release; relocking succeeds, so the lock did not stay
  // held through it.
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  held.release();
  EXPECT_NO_THROW(lock_data_dir(t.path()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(LockDataDir, RefusesALinkedLockFile) {
  TempDir t;
  write_plain(t / "elsewhere", "");
  // manager.lock as a link is refused rather than followed to elsewhere.
  fs::create_symlink(t / "elsewhere", t / "manager.lock");
  EXPECT_EQ(message_of([&] { lock_data_dir(t.path()); }), SYMLINK);
}

TEST(PathBuilders, InstanceAndServerPaths) {
  // The id is parsed from upper case and appears in lower case in the directory name.
  const Uuid id = Uuid::parse("6FA459EA-EE8A-3CA4-894E-DB77E160355E");
  EXPECT_EQ(instance_dir("/data", id), fs::path("/data/instances/6fa459ea-ee8a-3ca4-894e-db77e160355e"));
  EXPECT_EQ(server_exe_path("/data"), fs::path("/data/bin/sarovel-server.exe"));
}

}  // namespace
}  // namespace sarovel::config
