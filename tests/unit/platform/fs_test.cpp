/*
 * Checks the file helpers against real files in a fresh temporary directory. open_regular_file
 * must report the size, set close-on-exec and refuse directories, FIFOs, symlinks and missing
 * paths with fixed messages. read_limited must hand a file to its sink in order, stop one byte
 * past its limit and let the sink's exceptions through. Each test gets its own directory from
 * SetUp, and TearDown removes it whatever the outcome.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace sarovel::platform::testing {
namespace {

namespace fs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X characters in place,
    // so the pattern has to be a writable string.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/sarovel-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error-code form keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ignored);
  }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
};

// Returns the text of whatever std::exception the call throws, or an empty string when it returns
// normally, so a missing refusal shows up as a mismatch against the expected message.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Several pieces' worth, so that the pieces must be joined in order.
std::string large_text() {
  std::string text;
  // Appends distinct decimal counters and commas until the text reaches 300,000 bytes, so a
  // reordered or repeated piece would change the result.
  for (int i = 0; text.size() < 300'000; ++i) text += std::to_string(i) + ",";
  return text;
}

TEST_F(FsTest, OpenRegularFileReportsTheSizeAndRefusesOthers) {
  const fs::path file = write("f", "hello");
  std::uint64_t size = 0;
  const UniqueFd fd = open_regular_file(file, &size);
  EXPECT_TRUE(fd);
  EXPECT_EQ(size, 5u);
  // The descriptor must carry close-on-exec so that spawned children do not inherit it.
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  EXPECT_EQ(message_of([&] { open_regular_file(dir_); }), "Expected a regular file");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // No writer: the open must not wait for one.
  EXPECT_EQ(message_of([&] { open_regular_file(dir_ / "fifo"); }), "Expected a regular file");
  fs::create_symlink(file, dir_ / "link");
  // A symlink to a valid file is still refused with the text of ELOOP rather than being followed.
  EXPECT_EQ(message_of([&] { open_regular_file(dir_ / "link"); }), os_error_text(ELOOP));
  EXPECT_EQ(message_of([&] { open_regular_file(dir_ / "missing"); }), os_error_text(ENOENT));
}

TEST_F(FsTest, ReadLimitedHandsOnTheWholeFileInOrder) {
  const std::string text = large_text();
  const UniqueFd fd = open_regular_file(write("big", text));
  std::string seen;
  std::size_t pieces = 0;
  read_limited(fd.get(), text.size(), [&](std::string_view piece) {
    seen.append(piece);
    ++pieces;
  });
  EXPECT_EQ(seen, text);
  // More than one call shows the reader works in pieces, so the equality above also proves they
  // arrive in order.
  EXPECT_GT(pieces, 1u);

  const UniqueFd empty = open_regular_file(write("empty", ""));
  // An empty file under a zero limit never reaches the sink.
  read_limited(empty.get(), 0, [&](std::string_view) { ADD_FAILURE() << "an empty file has no piece"; });
}

TEST_F(FsTest, ReadLimitedStopsOneBytePastTheLimit) {
  const std::string text = large_text();
  const std::uint64_t limit = text.size() - 1;
  const UniqueFd fd = open_regular_file(write("big", text));
  std::uint64_t handed_on = 0;
  EXPECT_EQ(message_of([&] {
              read_limited(fd.get(), limit, [&](std::string_view piece) { handed_on += piece.size(); });
            }),
            "File exceeds its size limit");
  // Bytes past the limit are never handed to the sink.
  EXPECT_LE(handed_on, limit);
  // The descriptor sits at limit + 1: the reader read exactly one byte beyond the limit to detect
  // the excess, and no more.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(limit + 1));

  const UniqueFd one = open_regular_file(write("one", "x"));
  // A one-byte file under a zero limit is the smallest excess.
  EXPECT_EQ(message_of([&] { read_limited(one.get(), 0, [](std::string_view) {}); }),
            "File exceeds its size limit");
}

TEST_F(FsTest, ReadLimitedPassesOnWhatTheSinkThrows) {
  const UniqueFd fd = open_regular_file(write("f", "hello"));
  // The sink's own Error reaches the caller with its message unchanged.
  EXPECT_EQ(
      message_of([&] { read_limited(fd.get(), 5, [](std::string_view) { throw Error("sink failed"); }); }),
      "sink failed");
}

}  // namespace
}  // namespace sarovel::platform::testing
