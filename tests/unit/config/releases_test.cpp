/*
 * Unit tests for the release catalog, which copies a server binary into a directory named after
 * its SHA-256 digest together with a release.json entry. The Catalog fixture gives each test a
 * temporary data directory and a small script standing in as the server binary, with its digest
 * computed from the script bytes. Tests cover staging, verifying and reading an entry, input
 * checks, tampered catalog files, cleanup after a failed staging, and listing with its ordering,
 * filtering and size limit.
 */
#include "config/releases.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "config/ids.hpp"
#include "config/storage.hpp"
#include "support/data_dir.hpp"

namespace sarovel::config {
namespace {

using testing::message_of;

struct Catalog : ::testing::Test {
  testing::TempDir t;
  fs::path data = t / "data";
  fs::path binary = t / "server";
  std::string bytes = "#!/bin/sh\necho server\n";
  std::string digest = sha256_hex(bytes);

  void SetUp() override {
    fs::create_directory(data);
    // The binary is written before each test so that digest always matches its bytes.
    write_atomic(binary, bytes);
  }
  std::vector<std::string> entries(const fs::path& dir) {
    // Returns the bare names in dir, in directory iteration order.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(Catalog, StageVerifyRead) {
  const Release staged = stage_release(data, binary, digest, " 1.2.3 ");
  EXPECT_EQ(staged.sha256, digest);
  // The version label is stored exactly as given, surrounding spaces included.
  EXPECT_EQ(staged.version, " 1.2.3 ");
  EXPECT_EQ(staged.staged_at.size(), 20u);
  const fs::path exe = verify_release_binary(data, digest);
  EXPECT_EQ(exe, data / "releases" / digest / "sarovel-server.exe");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The copied executable is readable, writable and executable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_release_entry(data, digest), staged);
  // The releases directory holds only the digest directory, so no staging directory is left
  // behind.
  EXPECT_EQ(entries(data / "releases"), std::vector<std::string>{digest});
  EXPECT_EQ(read_limited_file(data / "releases" / digest / "release.json", RELEASE_FILE_LIMIT),
            "{\n  \"sha256\": \"" + digest + "\",\n  \"version\": \" 1.2.3 \",\n  \"staged_at\": \"" +
                staged.staged_at + "\"\n}");

  // Staging the same digest again returns what the catalog holds and writes nothing.
  const Release again = stage_release(data, binary, digest, "other label");
  EXPECT_EQ(again, staged);
}

TEST_F(Catalog, InputChecks) {
  // A digest must be exactly 64 lower-case hex digits; upper case, 63 and 65 characters are all
  // refused by every entry point.
  for (const std::string& bad : {std::string(64, 'A'), digest.substr(1), digest + "0"}) {
    EXPECT_EQ(message_of([&] { stage_release(data, binary, bad, "v"); }), "Invalid release digest");
    EXPECT_EQ(message_of([&] { verify_release_binary(data, bad); }), "Invalid release digest");
    EXPECT_EQ(message_of([&] { read_release_entry(data, bad); }), "Invalid release digest");
  }
  // Version labels are refused when blank, over 80 characters, holding control characters (C0 or
  // C1) or not valid UTF-8.
  for (const std::string& bad :
       {std::string("   "), std::string(81, 'v'), std::string("a\tb"), std::string("v\n"), std::string(""),
        std::string("v\xc2\x9f"), std::string("\xff")}) {
    EXPECT_EQ(message_of([&] { stage_release(data, binary, digest, bad); }), "Invalid version label") << bad;
  }
  EXPECT_EQ(stage_release(data, binary, digest, std::string(80, 'v')).version.size(), 80u);
  // A well-formed digest that does not match the binary's bytes is refused.
  EXPECT_EQ(message_of([&] { stage_release(data, binary, std::string(64, 'a'), "v"); }),
            "Server binary does not match supplied SHA-256");
}

TEST_F(Catalog, TamperedEntries) {
  stage_release(data, binary, digest, "v1");
  const fs::path dir = data / "releases" / digest;
  write_atomic(dir / "sarovel-server.exe", bytes + "x");
  // Verifying rehashes the stored binary, and staging the same digest again checks the stored copy
  // rather than trusting it.
  EXPECT_EQ(message_of([&] { verify_release_binary(data, digest); }), "Release binary checksum mismatch");
  EXPECT_EQ(message_of([&] { stage_release(data, binary, digest, "v1"); }),
            "Release binary checksum mismatch");
  write_atomic(dir / "sarovel-server.exe", bytes);
  Release other{std::string(64, 'b'), "v", "2025-01-31T12:00:00Z"};
  write_atomic(dir / "release.json", serialize_release(other));
  // An entry whose sha256 field names another digest than its directory is refused.
  EXPECT_EQ(message_of([&] { read_release_entry(data, digest); }), "Release catalog identity mismatch");
  write_atomic(dir / "release.json",
               R"({"sha256":")" + digest + R"(","version":"v","staged_at":"t","note":1})");
  EXPECT_EQ(message_of([&] {
              read_release_entry(data, digest);
            }).rfind("unknown field `note`, expected one of `sha256`, `version`, `staged_at`", 0),
            0u);
  // An entry written as an array of the three members in order is accepted.
  write_atomic(dir / "release.json", R"([")" + digest + R"(","v","t"])");
  EXPECT_EQ(read_release_entry(data, digest).version, "v");
  EXPECT_EQ(message_of([] { deserialize_release("1"); }),
            "invalid type: integer `1`, expected struct Release at line 1 column 1");
}

TEST_F(Catalog, FailedStagingRemovesItsStagingDirectory) {
  fs::create_directory(data / "releases");
  // The final directory appears as a link between the existence check and the rename: simulate the
  // rename failing by occupying the name with a link, which the existence check follows to nothing.
  fs::create_symlink(t / "nowhere", data / "releases" / digest);
  EXPECT_NE(message_of([&] { stage_release(data, binary, digest, "v"); }), "");
  // After the failure the only entry is the link itself, showing that the staging directory was
  // removed.
  EXPECT_EQ(entries(data / "releases"), std::vector<std::string>{digest});
}

TEST_F(Catalog, ListNewestFirstAndSkipsOtherNames) {
  const fs::path releases = data / "releases";
  // Listing fails until the releases directory exists.
  EXPECT_NE(message_of([&] { list_releases(data); }), "");  // no catalog yet
  fs::create_directory(releases);
  EXPECT_EQ(releases_to_value(list_releases(data)).dump(), R"({"releases":[]})");
  auto add = [&](const std::string& d, const std::string& at) {
    fs::create_directory(releases / d);
    write_atomic(releases / d / "release.json", serialize_release({d, "v-" + at, at}));
  };
  add(std::string(64, '1'), "2025-01-01T00:00:00Z");
  add(std::string(64, '2'), "2025-03-01T00:00:00Z");
  add(std::string(64, '3'), "2025-02-01T00:00:00Z");
  // Names other than 64 lower-case hex digits, whether directories or files, are skipped by the
  // listing.
  fs::create_directory(releases / ".stage-123");
  fs::create_directory(releases / std::string(64, 'A'));
  write_atomic(releases / "notes.txt", "x");
  const auto list = list_releases(data);
  ASSERT_EQ(list.size(), 3u);
  // The list is sorted by staged_at with the newest first.
  EXPECT_EQ(list[0].staged_at, "2025-03-01T00:00:00Z");
  EXPECT_EQ(list[2].staged_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(releases_to_value({list[0]}).dump(),
            R"({"releases":[{"sha256":")" + std::string(64, '2') +
                R"(","staged_at":"2025-03-01T00:00:00Z","version":"v-2025-03-01T00:00:00Z"}]})");

  write_atomic(releases / std::string(64, '4'), "a file, not a directory");
  // A file under a valid digest name is not skipped: the listing fails with the operating system's
  // error text.
  EXPECT_EQ(message_of([&] { list_releases(data); }), "Not a directory (os error 20)");
}

TEST_F(Catalog, ListLimit) {
  const fs::path releases = data / "releases";
  fs::create_directory(releases);
  auto name = [](int i) {
    // Hex of the integer's own bytes, padded with zeros to 64 characters, gives each i a distinct
    // valid digest name.
    std::string s = hex_lower(std::string(reinterpret_cast<const char*>(&i), sizeof i));
    return s + std::string(64 - s.size(), '0');
  };
  for (int i = 0; i < 512; ++i) {
    fs::create_directory(releases / name(i));
    write_atomic(releases / name(i) / "release.json",
                 serialize_release({name(i), "v", "2025-01-01T00:00:00Z"}));
  }
  EXPECT_EQ(list_releases(data).size(), 512u);
  fs::create_directory(releases / name(512));
  write_atomic(releases / name(512) / "release.json",
               serialize_release({name(512), "v", "2025-01-01T00:00:00Z"}));
  // 512 entries are listed, but a 513th makes the listing fail.
  EXPECT_EQ(message_of([&] { list_releases(data); }), "Release catalog exceeds limit");
}

}  // namespace
}  // namespace sarovel::config
