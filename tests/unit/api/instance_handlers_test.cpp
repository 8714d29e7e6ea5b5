// The instance handlers (creation, settings update, archive, restore, the owner code) against a real
// Manager: their answers, what they print on standard error, and the request records they read.

#include "api/instance_handlers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/storage.hpp"
#include "manager/instance_ops.hpp"
#include "support/manager_fixture.hpp"

namespace sarovel::api {
namespace {

using namespace manager;
using namespace manager::testing;
namespace fs = std::filesystem;
using sarovel::testing::DataDir;

// Detail texts that appear only on standard error, after the "Manager operation failed: " prefix.
// Clients never see them.
constexpr const char* SYMLINK = "Symbolic links are not allowed in manager storage";
constexpr const char* BUSY = "Another instance operation is still running";

// Every operation failure answers with this same generic body. The specific reason appears only on
// standard error.
const nlohmann::json FAILED_BODY = {{"error", std::string(OPERATION_FAILED_MESSAGE)}};
const nlohmann::json INVALID_BODY = {{"error", "Invalid instance settings"}};

TEST(CreateHandler, AnswersAndRefusals) {
  DataDir dir(isolated_pools());
  auto manager = open_manager(dir.path(), test_options());
  // This request UUID is reused below with invalid settings.
  const config::Uuid request = config::Uuid::random_v4();

  JsonResponse created = run(create_instance(manager, Create{request, settings()}));
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body["instance"]["revision"], 1);
  EXPECT_EQ(created.body["instance"]["request_id"], request.to_string());

  // The same UUID with a blank label gets 400, not a replay of the record created just above, so
  // settings are validated before the request UUID is looked up.
  JsonResponse invalid = run(create_instance(manager, Create{request, settings("   ")}));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, nlohmann::json({{"error", "Invalid instance settings"}}));

  ::testing::internal::CaptureStderr();
  // A nil UUID gets 409 with the generic body, while the specific reason goes to standard error.
  JsonResponse failed = run(create_instance(manager, Create{config::Uuid(), settings()}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Manager operation failed: A request UUID is required\n");
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(failed.body, nlohmann::json({{"error", std::string(OPERATION_FAILED_MESSAGE)}}));
}

TEST(CreateBody, ReadsObjectAndArrayFormsAndRefusesStrangers) {
  // In the object form, settings may be an array whose items are in field order: label, region,
  // relay flag, relay Mbps, memory and autostart.
  const auto body =
      json::read_document<Create>(R"({"request_id":"6b1f3a52-8d44-4c1e-9a0e-2f5b7c9d1e33","settings":)"
                                  R"(["Lobby","",false,5,1024,true]})");
  EXPECT_EQ(body.settings, (config::Settings{"Lobby", "", false, 5, 1024, true}));
  // An Update may also be a two-item array: the revision, then the settings object.
  const auto array = json::read_document<Update>(
      R"([4,{"label":"x","region":"","relay_enabled":false,"relay_mbps":5,"memory_mib":1024,"autostart":false}])");
  EXPECT_EQ(array.revision, 4u);
  try {
    // A string where a number belongs fails with a data error whose path names the nested field,
    // "settings.relay_mbps".
    json::read_document<Update>(
        R"({"revision":1,"settings":{"label":"x","region":"","relay_enabled":false,"relay_mbps":"5",)"
        R"("memory_mib":1024,"autostart":false}})");
    FAIL();
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.path(), "settings.relay_mbps");
    EXPECT_EQ(e.category(), JsonCategory::data);
  }
  // An unknown key such as "extra" is refused as well.
  EXPECT_THROW(json::read_document<Update>(R"({"revision":1,"extra":2})"), json::ReadError);
}

class InstanceChange : public OneInstanceTest {};

TEST_F(InstanceChange, UpdateHandlerAnswers) {
  config::Settings invalid = settings();
  invalid.memory_mib = 512;
  ::testing::internal::CaptureStderr();
  // An unknown instance with invalid settings gets 400 and prints nothing. The only captured line
  // is the stale one, so validation comes before the instance lookup.
  JsonResponse bad = run(update_settings(manager, config::Uuid::random_v4(), Update{1, invalid}));
  EXPECT_EQ(bad.status, 400);
  JsonResponse ok = run(update_settings(manager, instance.id, Update{1, settings("New")}));
  // A second save at revision 1, now that the record is at revision 2, is refused as stale with
  // 409.
  JsonResponse stale = run(update_settings(manager, instance.id, Update{1, settings("New")}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Manager operation failed: Settings changed; refresh before saving\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["instance"]["revision"], 2);
  EXPECT_EQ(stale.status, 409);
}

TEST_F(InstanceChange, FailedSavesChangeNothing) {
  // The state is copied under the lock, so it can be compared after the failed saves.
  config::Disk before;
  {
    auto state = manager->state.lock();
    before = *state;
  }
  // With the state file blocked, each attempt that needs to save must fail.
  block_state_file();
  EXPECT_NE(update_error(1, settings("x")), "");
  EXPECT_NE(message_of([&] { run(set_archived(manager, instance.id, true)); }), "");
  ::testing::internal::CaptureStderr();
  // Reading the owner code also fails while saving is blocked, and the code is not shown, because
  // the read is recorded (see owner-code-read below).
  JsonResponse code = run(read_owner_code(manager, instance.id));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code.status, 409);
  EXPECT_FALSE(code.body.contains("code"));
  {
    auto state = manager->state.lock();
    EXPECT_EQ(*state, before);
  }
  unblock_state_file();
  // Once unblocked, the file on disk still equals the copy taken before, so the failed attempts
  // wrote nothing.
  EXPECT_EQ(dir.read_state(), before);
}

TEST_F(InstanceChange, ArchiveHandlersAnswer) {
  // The instance is now marked as launched. Both archiving and restoring are refused with the same
  // reason.
  mark_launched();
  ::testing::internal::CaptureStderr();
  JsonResponse archived = run(archive_instance(manager, instance.id));
  JsonResponse restored = run(unarchive_instance(manager, instance.id));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Manager operation failed: Stop the instance before archiving\n"
            "Manager operation failed: Stop the instance before archiving\n");
  EXPECT_EQ(archived.status, 409);
  EXPECT_EQ(restored.status, 409);
  {
    auto processes = manager->processes.lock();
    // Removing every process record means the instance no longer counts as launched, so archiving
    // goes through.
    processes->clear();
  }
  EXPECT_EQ(run(archive_instance(manager, instance.id)).body, nlohmann::json({{"ok", true}}));
}

TEST_F(InstanceChange, OwnerCodeHandlerAnswers) {
  const fs::path code_file = config::instance_dir(dir.path(), instance.id) / "setup-code.txt";
  // 128 is the byte limit for this read of the owner code file.
  const std::string code = config::read_limited_file(code_file, 128);
  run(set_archived(manager, instance.id, true));
  // The owner code is still shown for an archived instance.
  EXPECT_EQ(run(read_owner_code(manager, instance.id)).body, nlohmann::json({{"code", code}}));
  // Each code read that succeeds adds an audit entry.
  EXPECT_EQ(dir.read_state().audit.back().action, "owner-code-read");
}

class InstanceHandlers : public OneInstanceTest {
 protected:
  // Runs a handler with standard error captured; returns the answer and what it printed.
  template <typename F>
  std::pair<JsonResponse, std::string> answered(F&& handler) {
    ::testing::internal::CaptureStderr();
    // Standard error is captured only around this handler run, so the returned text holds just
    // what the handler printed.
    JsonResponse response = run(handler());
    return {response, ::testing::internal::GetCapturedStderr()};
  }
};

// Invalid settings and a nil request UUID are refused before the operation lock is waited for, so a
// busy lock does not change their answers; everything else meets the busy lock.
TEST_F(InstanceHandlers, RefusalsThatComeBeforeTheOperationLock) {
  // The operation lock is held for the whole test, so any handler that waits for it gets the busy
  // refusal.
  OperationGuard held = run(acquire_operation_lock(manager));
  config::Settings invalid = settings();
  // 1001 is outside the range that settings validation accepts, so these settings are refused as
  // invalid.
  invalid.relay_mbps = 1001;

  auto [bad_create, bad_create_err] = answered([&] {
    return create_instance(manager, Create{config::Uuid::random_v4(), invalid});
  });
  EXPECT_EQ(bad_create.status, 400);
  EXPECT_EQ(bad_create.body, INVALID_BODY);
  EXPECT_EQ(bad_create_err, "");

  auto [bad_update, bad_update_err] = answered([&] {
    return update_settings(manager, instance.id, Update{1, invalid});
  });
  EXPECT_EQ(bad_update.status, 400);
  EXPECT_EQ(bad_update.body, INVALID_BODY);
  EXPECT_EQ(bad_update_err, "");

  // A nil request UUID is also refused before the lock is awaited. Its reason is the UUID, not
  // BUSY.
  auto [nil, nil_err] = answered([&] {
    return create_instance(manager, Create{config::Uuid(), settings()});
  });
  EXPECT_EQ(nil.status, 409);
  EXPECT_EQ(nil_err, "Manager operation failed: A request UUID is required\n");

  const std::string busy_line = std::string("Manager operation failed: ") + BUSY + "\n";
  // These handlers all reach the operation lock while it is held, so each one answers with the
  // generic body and prints the busy line.
  const std::vector<std::function<boost::asio::awaitable<JsonResponse>()>> waiting = {
      [&] {
        return create_instance(manager, Create{config::Uuid::random_v4(), settings()});
      },
      [&] {
        return update_settings(manager, instance.id, Update{1, settings("x")});
      },
      [&] { return archive_instance(manager, instance.id); },
      [&] { return unarchive_instance(manager, instance.id); },
      [&] { return read_owner_code(manager, instance.id); },
  };
  for (const auto& handler : waiting) {
    auto [response, err] = answered(handler);
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body, FAILED_BODY);
    EXPECT_EQ(err, busy_line);
  }
  // The handlers neither released nor took over the lock that the test holds.
  EXPECT_TRUE(held.owns_lock());
  // The audit count and the stored instance are unchanged, so no refused handler recorded or
  // changed anything.
  EXPECT_EQ(audit_count(), 1u);
  EXPECT_EQ(dir.read_state().instances.at(instance.id), instance);
}

TEST_F(InstanceHandlers, ReplayAnswersWithTheStoredRecord) {
  // Answered like a creation, with the stored record as it is now.
  auto [replayed, err] = answered([&] { return create_instance(manager, Create{request, settings()}); });
  EXPECT_EQ(replayed.status, 200);
  // The replay returns the stored record as it is now, in the same shape as a fresh creation, and
  // prints nothing.
  EXPECT_EQ(replayed.body, nlohmann::json({{"instance", config::instance_to_value(instance)}}));
  EXPECT_EQ(err, "");
}

TEST_F(InstanceHandlers, OwnerCodeRefusalsShowNothingAndRecordNothing) {
  const fs::path code_file = config::instance_dir(dir.path(), instance.id) / "setup-code.txt";
  // The code is kept in memory so that each case can write the file back before it runs.
  const std::string code = config::read_limited_file(code_file, config::OWNER_CODE_LIMIT);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    config::Uuid id;
    std::string message;
  };
  // Each case breaks the file, or names an unknown instance. All of them answer with the same
  // generic body, and only the standard error line tells them apart.
  const std::vector<Case> cases = {
      {"unknown instance", [] {}, config::Uuid::random_v4(), "Instance not found"},
      {"missing file", [&] { fs::remove(code_file); }, instance.id, "No such file or directory (os error 2)"},
      {"linked file",
       [&] {
         config::write_atomic(dir.scratch() / "elsewhere.txt", code);
         fs::remove(code_file);
         fs::create_symlink(dir.scratch() / "elsewhere.txt", code_file);
       },
       instance.id, std::string(SYMLINK) + ": instances/" + instance.id.to_string() + "/setup-code.txt"},
      {"a directory in its place",
       [&] {
         fs::remove(code_file);
         fs::create_directory(code_file);
       },
       instance.id, "Expected a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also clears a directory left by an earlier case, before the file is written
    // again.
    fs::remove_all(code_file);
    config::write_atomic(code_file, code);
    c.prepare();
    auto [response, err] = answered([&] { return read_owner_code(manager, c.id); });
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body, FAILED_BODY);
    EXPECT_EQ(err, "Manager operation failed: " + c.message + "\n");
    // The audit count stays at 1, so a refused read records nothing.
    EXPECT_EQ(audit_count(), 1u);
  }
  fs::remove_all(code_file);
  config::write_atomic(code_file, code);
  // With the file restored, the code is shown and nothing is printed.
  auto [shown, err] = answered([&] { return read_owner_code(manager, instance.id); });
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, nlohmann::json({{"code", code}}));
  EXPECT_EQ(err, "");
}

TEST_F(InstanceHandlers, ArchiveRefusalsAnswerTheFixedText) {
  auto [unknown, err] = answered([&] { return archive_instance(manager, config::Uuid::random_v4()); });
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.body, FAILED_BODY);
  // An unknown instance answers with the fixed generic body, while its reason appears only on
  // standard error.
  EXPECT_EQ(err, "Manager operation failed: Instance not found\n");

  auto [restored, restore_err] = answered([&] { return unarchive_instance(manager, instance.id); });
  // Restoring an instance that is not archived goes through and is recorded like any other.
  EXPECT_EQ(restored.status, 200);
  EXPECT_EQ(restored.body, nlohmann::json({{"ok", true}}));
  EXPECT_EQ(restore_err, "");
  EXPECT_EQ(last_audit().action, "restore");
  // The restore raised the revision from 1 to 2, as any recorded change does.
  EXPECT_EQ(find_instance(*manager, instance.id).revision, 2u);
}

TEST_F(InstanceHandlers, FailedCreationReleasesBothLocks) {
  // state.json is replaced by a non-empty directory, so writing the state file atomically fails.
  fs::remove(dir.path() / "state.json");
  fs::create_directories(dir.path() / "state.json" / "blocker");
  auto [failed, err] = answered([&] {
    return create_instance(manager, Create{config::Uuid::random_v4(), settings("B")});
  });
  EXPECT_EQ(failed.status, 409);
  // rfind with a start position of 0 checks that the error line begins with the atomic-write
  // failure prefix.
  EXPECT_EQ(err.rfind("Manager operation failed: Atomic write failed: ", 0), 0u) << err;
  // The operation lock is free again after the failure.
  EXPECT_FALSE(manager->operation_lock.is_locked());
  {
    // Taking the state lock here shows it was released too. Only the instance created by the
    // fixture remains.
    auto state = manager->state.lock();
    EXPECT_EQ(state->instances.size(), 1u);
  }
}

}  // namespace
}  // namespace sarovel::api
