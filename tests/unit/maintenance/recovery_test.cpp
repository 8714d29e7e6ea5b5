/*
 * Tests recover_transaction, which undoes a data switch that stopped partway. Each test builds an
 * InterruptedSwitch halted at one SwitchStage and takes the registry as it stood at the stop. It
 * then runs recovery through recover(), which turns a thrown error into its message, with ""
 * meaning success. Afterwards it compares the registry, the record and a full listing of the data
 * directory with what they were before. The fault and crash tests stop recovery at each named
 * point and check that the next run completes it. That next run reads the registry back from
 * state.json.
 */
#include "maintenance/recovery.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/storage.hpp"
#include "json/record.hpp"
#include "maintenance/transaction.hpp"
#include "recovery_fixture.hpp"

namespace sarovel::maintenance {
namespace {

using namespace testing;
using sarovel::testing::message_of;

// The three points at which the fixture can halt a switch; the loops below run one scenario from
// each of them.
constexpr SwitchStage ALL_STAGES[] = {SwitchStage::record_written, SwitchStage::first_move,
                                      SwitchStage::second_move};

// Every path below the data directory with the contents of its files: two equal listings mean that
// nothing in the directory changed.
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      // A link is recorded by its target text, so a link that was added, removed or pointed
      // elsewhere makes two listings differ.
      out[rel] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      // Files under bin or releases count only as "binary", so their bytes are never compared;
      // every other regular file contributes its full text.
      out[rel] = rel.starts_with("bin") || rel.starts_with("releases") ? "binary" : read_text(entry.path());
    } else {
      out[rel] = "dir";
    }
  }
  return out;
}

// hook_fired tells a fault test whether the run ever reached the requested point, which separates
// "failed there" from "never got there".
struct Outcome {
  bool hook_fired = false;
  std::string error;  // "" when the run succeeded
};

// One recovery run on the registry `disk`; the hook, when given, fails the named point.
Outcome recover(InterruptedSwitch& sw, config::Disk& disk, std::string_view fail_at = {}) {
  Outcome outcome;
  // Left empty when no point is named, so a plain recovery runs without interruption.
  FaultHook hook;
  if (!fail_at.empty()) {
    // Captures outcome and fail_at by reference; both outlive the hook because recover_transaction
    // returns before recover does. Points other than fail_at pass through untouched.
    hook = [&](std::string_view point) {
      if (point != fail_at) return;
      outcome.hook_fired = true;
      throw Error("injected fault at " + std::string(point));
    };
  }
  // message_of gives "" when the call returns and the error's message when it throws, so
  // Outcome::error compares directly against expected sentences.
  outcome.error = message_of([&] { recover_transaction(sw.path(), disk, sw.config(), hook); });
  return outcome;
}

TEST(RecoverTransaction, RollsBackFromEveryStageOfTheSwitch) {
  for (SwitchStage stage : ALL_STAGES) {
    SCOPED_TRACE(stage_name(stage));
    InterruptedSwitch sw(stage);
    // Only this copy is handed to recovery; calling disk_at_stop again later gives the unchanged
    // registry to compare against.
    config::Disk disk = sw.disk_at_stop();
    ASSERT_EQ(recover(sw, disk).error, "");
    sw.expect_recovered(disk);
    // The entries before the rollback stay as they were.
    EXPECT_EQ(disk.audit.size(), sw.disk_at_stop().audit.size() + 1);
  }
}

// With no record there is nothing to roll back, so both the registry and every file must stay
// exactly as they were.
TEST(RecoverTransaction, WithoutRecordNothingIsTouched) {
  InterruptedSwitch sw(SwitchStage::first_move);
  // The record is removed first so that the directories stay in their half-switched layout.
  fs::remove(sw.record_path());
  const auto files = listing(sw.path());
  config::Disk disk = sw.disk_at_stop();
  ASSERT_EQ(recover(sw, disk).error, "");
  EXPECT_EQ(disk, sw.disk_at_stop());
  EXPECT_EQ(listing(sw.path()), files);
}

// Writes the record as a two-element array [id, before] in place of an object; recovery must treat
// it like the usual form.
TEST(RecoverTransaction, AcceptsTheArrayFormOfTheRecord) {
  InterruptedSwitch sw(SwitchStage::second_move);
  json::Writer writer;
  writer.begin_array();
  writer.string(sw.transaction().id.to_string());
  config::serialize_instance(writer, sw.before());
  writer.end_array();
  config::write_atomic(sw.record_path(), writer.take());
  config::Disk disk = sw.disk_at_stop();
  ASSERT_EQ(recover(sw, disk).error, "");
  sw.expect_recovered(disk);
}

// Each case tampers with the record of a switch halted at first_move and expects that exact
// message, with the registry and the directory listing unchanged.
TEST(RecoverTransaction, RefusedRecordsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(InterruptedSwitch&)> tamper;
    std::string expected;
  };
  // Changes a field and then serializes normally, so the JSON stays well formed and only
  // validation of the values can refuse it.
  const auto record_with = [](std::function<void(Transaction&)> change) {
    return [change](InterruptedSwitch& sw) {
      Transaction t = sw.transaction();
      change(t);
      config::write_atomic(sw.record_path(), serialize_transaction(t));
    };
  };
  // Edits the serialized text itself, for refusals that come from parsing rather than from the
  // values.
  const auto record_text = [](std::function<std::string(std::string)> edit) {
    return [edit](InterruptedSwitch& sw) {
      config::write_atomic(sw.record_path(), edit(serialize_transaction(sw.transaction())));
    };
  };
  const std::vector<Case> cases = {
      {"unknown instance", record_with([](Transaction& t) { t.before.id = config::Uuid::random_v4(); }),
       "Invalid recovery transaction"},
      {"nil transaction id", record_with([](Transaction& t) { t.id = config::Uuid(); }),
       "Invalid recovery transaction"},
      {"restored registry invalid", record_with([](Transaction& t) { t.before.ports.https = 1; }),
       "Invalid saved port mapping"},
      {"extra member", record_text([](std::string text) { return text.insert(1, "\n  \"extra\": 1,"); }),
       "unknown field `extra`, expected `id` or `before` at line 2 column 9"},
      {"missing before", record_text([](std::string text) { return text.substr(0, text.find(",")) + "\n}"; }),
       "missing field `before` at line 3 column 1"},
      {"text after the record", record_text([](std::string text) { return text + " {}"; }),
       "trailing characters at line 26 column 3"},
      {"short array form",
       [](InterruptedSwitch& sw) {
         // A one-element array holding only the id. For a 36-character id the text is 2 + 36 + 2 =
         // 40 characters, so column 40 in the expected message is the closing bracket.
         config::write_atomic(sw.record_path(), "[\"" + sw.transaction().id.to_string() + "\"]");
       },
       "invalid length 1, expected struct Transaction with 2 elements at line 1 column 40"},
      {"record of the wrong type", [](InterruptedSwitch& sw) { config::write_atomic(sw.record_path(), "7"); },
       "invalid type: integer `7`, expected struct Transaction at line 1 column 1"},
      {"record is a link",
       [](InterruptedSwitch& sw) {
         // The record's content stays valid; only its being a link may cause the refusal.
         const fs::path elsewhere = sw.dir().scratch() / "transaction.json";
         fs::rename(sw.record_path(), elsewhere);
         fs::create_symlink(elsewhere, sw.record_path());
       },
       "Symbolic links are not allowed in manager storage"},
      {"record too large", record_text([](std::string text) {
         // Pads with spaces to one byte over the limit: a text of n bytes with limit L gets L + 1
         // - n spaces, L + 1 bytes in all. Trailing whitespace is still valid JSON, so only the
         // size check can refuse it.
         return text.append(config::TRANSACTION_FILE_LIMIT + 1 - text.size(), ' ');
       }),
       "File exceeds its size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh switch per case, so one tampering never leaks into the next.
    InterruptedSwitch sw(SwitchStage::first_move);
    c.tamper(sw);
    // Taken after tampering, so the tampered record is part of the state that must survive.
    const auto files = listing(sw.path());
    config::Disk disk = sw.disk_at_stop();
    EXPECT_EQ(recover(sw, disk).error, c.expected);
    EXPECT_EQ(disk, sw.disk_at_stop());
    EXPECT_EQ(listing(sw.path()), files);
  }
}

// The boundary partner of "record too large": exactly TRANSACTION_FILE_LIMIT bytes is accepted.
TEST(RecoverTransaction, ReadsARecordOfExactlyTheLimit) {
  InterruptedSwitch sw(SwitchStage::first_move);
  std::string text = serialize_transaction(sw.transaction());
  // Pads with newlines up to the limit. This relies on the serialized text being shorter than the
  // limit; otherwise resize would cut the JSON.
  text.resize(config::TRANSACTION_FILE_LIMIT, '\n');
  config::write_atomic(sw.record_path(), text);
  config::Disk disk = sw.disk_at_stop();
  ASSERT_EQ(recover(sw, disk).error, "");
  sw.expect_recovered(disk);
}

// The old data that was moved aside is deleted.
TEST(RecoverTransaction, MissingOriginalDataFailsEveryTimeAndKeepsTheRecord) {
  InterruptedSwitch sw(SwitchStage::first_move);
  fs::remove_all(sw.paths().previous);
  // A second attempt shows that a failed run changes nothing that would alter the next run's
  // result.
  for (int attempt = 0; attempt < 2; ++attempt) {
    config::Disk disk = sw.disk_at_stop();
    EXPECT_EQ(recover(sw, disk).error, "Recovery cannot find the original instance data");
    EXPECT_EQ(disk, sw.disk_at_stop());
    EXPECT_TRUE(fs::exists(sw.record_path()));
    EXPECT_TRUE(fs::exists(sw.paths().restore));
    EXPECT_EQ(sw.dir().read_state(), sw.disk_at_stop());
  }
}

// The first block puts a directory link at the live path itself, where first_move had left
// nothing. Recovery must refuse before moving the old data back.
TEST(RecoverTransaction, LinksAtTheSwitchPathsOrInsideTheirTreesAreRefused) {
  {
    InterruptedSwitch sw(SwitchStage::first_move);
    fs::create_directory_symlink(sw.dir().scratch(), sw.paths().live);
    config::Disk disk = sw.disk_at_stop();
    EXPECT_EQ(recover(sw, disk).error, "Symbolic links are not allowed in manager storage");
    EXPECT_TRUE(fs::exists(sw.paths().previous / "data" / "world.db"));
    EXPECT_TRUE(fs::exists(sw.record_path()));
  }
  {
    // A link planted in the staged copy: its removal refuses before deleting anything of the tree, and
    // the link's target outside the data directory is never touched. The old data is back all the
    // same: a staged copy left behind is a line on standard error, not a failed recovery.
    InterruptedSwitch sw(SwitchStage::second_move);
    write_text(sw.dir().scratch() / "outside.txt", "keep");
    fs::create_symlink(sw.dir().scratch() / "outside.txt", sw.paths().live / "tmp" / "link");
    config::Disk disk = sw.disk_at_stop();
    ::testing::internal::CaptureStderr();
    const std::string error = recover(sw, disk).error;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "");
    // The retained-copy line names only the restore directory's file name, followed by the cause.
    EXPECT_EQ(err, std::string(STAGED_RETAINED_LINE) + sw.paths().restore.filename().string() +
                       ": Symbolic links are not allowed in manager storage\n");
    EXPECT_EQ(read_text(sw.dir().scratch() / "outside.txt"), "keep");
    EXPECT_TRUE(fs::exists(sw.paths().restore / "world.db"));
    EXPECT_EQ(read_text(sw.paths().live / "data" / "world.db"), "old data");
    // The record is gone, which is what marks this recovery as complete despite the retained copy.
    EXPECT_FALSE(fs::exists(sw.record_path()));
    EXPECT_EQ(disk.instances.at(sw.before().id), sw.before());
  }
}

// The first run fails when it saves state.json after the directories are already back. The second
// run, with the file repaired, must record exactly one rollback, not two.
TEST(RecoverTransaction, FailedStateWriteThenSecondRunRecordsOneRollback) {
  InterruptedSwitch sw(SwitchStage::second_move);
  // A directory in place of state.json makes the atomic replacement fail.
  const fs::path state = sw.path() / config::STATE_FILE;
  const std::string saved_state = read_text(state);
  fs::remove(state);
  fs::create_directory(state);
  config::Disk disk = sw.disk_at_stop();
  EXPECT_NE(recover(sw, disk).error, "");
  EXPECT_EQ(disk, sw.disk_at_stop());
  EXPECT_TRUE(fs::exists(sw.record_path()));
  // The directories were already put back; the next run accepts that.
  EXPECT_EQ(read_text(sw.paths().live / "data" / "world.db"), "old data");

  // Removes the blocking directory and writes back the original state.json before retrying.
  fs::remove(state);
  config::write_atomic(state, saved_state);
  ASSERT_EQ(recover(sw, disk).error, "");
  // The second argument is the expected number of rollback entries.
  sw.expect_recovered(disk, 1);
}

// A step that fails at any point leaves the record, the caller's registry and every piece of data in
// place; the next run completes.
TEST(RecoverTransaction, FaultAtEveryPointIsRecoveredByTheNextRun) {
  // Every stage is crossed with every fault point, so each point is tried from each possible
  // starting layout.
  for (SwitchStage stage : ALL_STAGES) {
    for (std::string_view point : RECOVERY_FAULT_POINTS) {
      SCOPED_TRACE(std::string(stage_name(stage)) + " / " + std::string(point));
      InterruptedSwitch sw(stage);
      config::Disk disk = sw.disk_at_stop();
      const Outcome first = recover(sw, disk, point);
      if (!first.hook_fired) {
        // The stage never passes this point (nothing was moved aside yet): the run simply completed.
        ASSERT_EQ(first.error, "");
        sw.expect_recovered(disk);
        continue;
      }
      EXPECT_EQ(first.error, "injected fault at " + std::string(point));
      EXPECT_EQ(disk, sw.disk_at_stop());
      EXPECT_TRUE(fs::exists(sw.record_path()));
      // Old data in both places or in neither would mean a fault lost or duplicated it; exactly
      // one must hold it.
      const bool old_data_aside = fs::exists(sw.paths().previous / "data" / "world.db");
      const bool old_data_live = fs::exists(sw.paths().live / "data" / "world.db");
      EXPECT_TRUE(old_data_aside != old_data_live);

      // The next start reads the registry from state.json: a run that failed after saving it has
      // already recorded one rollback there, and the completing run records another.
      disk = sw.dir().read_state();
      ASSERT_EQ(recover(sw, disk).error, "");
      // A fault at RECOVERY_STATE_SAVED comes after state.json already holds one rollback, so the
      // completing run makes it two.
      sw.expect_recovered(disk, point == RECOVERY_STATE_SAVED ? 2 : 1);
    }
  }
}

// The same points as crashes: a child process runs the recovery and ends abruptly there.
TEST(RecoverTransaction, CrashAtEveryPointIsRecoveredByTheNextRun) {
  // Only second_move is used here; the parent requires exit code 42, so at this stage recovery
  // must reach every fault point.
  for (std::string_view point : RECOVERY_FAULT_POINTS) {
    SCOPED_TRACE(point);
    InterruptedSwitch sw(SwitchStage::second_move);
    // The child exits with _exit, which skips destructors and exit handlers, so nothing is cleaned
    // up past the point. Its code is 1 if recovery threw and 0 if it never reached the point.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      config::Disk disk = sw.disk_at_stop();
      try {
        recover_transaction(sw.path(), disk, sw.config(), [&](std::string_view at) {
          if (at == point) ::_exit(42);
        });
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    // Waits for this child only and checks that it ended through _exit(42) rather than a signal or
    // another code.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);
    EXPECT_TRUE(fs::exists(sw.record_path()));

    // As at the next start: the registry comes from state.json.
    config::Disk disk = sw.dir().read_state();
    ASSERT_EQ(recover(sw, disk).error, "");
    sw.expect_recovered(disk, point == RECOVERY_STATE_SAVED ? 2 : 1);
  }
}

// Pins the record's text layout: two-space indentation, "id" before "before", and an ending of the
// 7 characters quote, newline, two spaces, brace, newline, brace. The test also checks the round
// trip and the naming of the aside directories.
TEST(Transaction, FileLayout) {
  InterruptedSwitch sw(SwitchStage::record_written);
  const std::string text = serialize_transaction(sw.transaction());
  const std::string head =
      "{\n  \"id\": \"" + sw.transaction().id.to_string() + "\",\n  \"before\": {\n    \"id\": \"";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - 7), "\"\n  }\n}");
  EXPECT_EQ(deserialize_transaction(text), sw.transaction());
  EXPECT_EQ(sw.paths().live, config::instance_dir(sw.path(), sw.before().id));
  // The aside directories are named by prefix plus transaction id, beside the instance directories
  // under "instances".
  EXPECT_EQ(sw.paths().previous.filename(), ".previous-" + sw.transaction().id.to_string());
  EXPECT_EQ(sw.paths().restore.filename(), ".restore-" + sw.transaction().id.to_string());
  EXPECT_EQ(sw.paths().previous.parent_path(), sw.path() / "instances");
}

}  // namespace
}  // namespace sarovel::maintenance
