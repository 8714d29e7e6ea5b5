/*
 * Carries out instance operations on the registry. Each public coroutine takes the operation lock
 * first and then does its registry work synchronously, so the manager.state lock is never held
 * across a co_await. Creation and record changes edit a copy of the Disk and pass it to
 * commit_registry, so a throw before that point leaves the registry as it was. Creation also
 * writes the instance's files and makes its owner code and base64 storage key with the hex and
 * base64 helpers.
 */
#include "manager/instance_ops.hpp"

#include <openssl/evp.h>

#include "core/text.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"
#include "json/utf8.hpp"
#include "manager/ports.hpp"
#include "manager/server_config.hpp"

namespace sarovel::manager {

namespace {

[[noreturn]] void fail(std::string_view message) { throw Error(std::string(message)); }

// The bytes behind a token's hexadecimal characters; any other character is refused rather than read
// as some other byte.
std::string token_bytes(std::string_view hex) {
  // An odd length can't split into whole bytes: "abc" would leave a lone digit.
  if (hex.size() % 2 != 0) fail("Invalid hexadecimal token");
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_digit_value(hex[2 * i]);
    const int low = hex_digit_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) fail("Invalid hexadecimal token");
    // The first of each pair is the high half: digit values 10 and 5 give 10*16+5 = 165.
    bytes[i] = static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::string base64_standard(std::string_view bytes) {
  // Every 3 input bytes, with the last group rounded up, become 4 characters: 32 bytes give
  // 4*((32+2)/3) = 4*11 = 44.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the count of characters without the NUL it appends, so this resize
  // keeps exactly the encoded text.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The part of creation that runs under both locks; synchronous, so the registry lock never spans a
// suspension.
config::Instance create_locked(Manager& manager, const config::Uuid& request_id,
                               const config::Settings& settings) {
  // The registry stays locked from the replay search to the commit, so the ports chosen against
  // used_ports are the ones saved with the entry.
  auto held = manager.state.lock();
  for (const auto& [id, instance] : held->instances) {
    // A repeated request id with equal settings gives back the stored instance and creates
    // nothing. With other settings it is refused. Every registry entry is searched, archived ones
    // included.
    if (instance.request_id != request_id) continue;
    if (instance.settings == settings) return instance;
    fail(REQUEST_ID_REUSED_MESSAGE);
  }
  // Every registry entry counts toward max_instances, archived instances included.
  if (held->instances.size() >= manager.config.max_instances) fail(INSTANCE_LIMIT_MESSAGE);

  // Held until the registry entry is saved, so nothing else on the host takes a chosen port meanwhile.
  auto [ports, reservation] = allocate_ports(manager.config, used_ports(*held));

  config::Instance instance;
  instance.id = config::Uuid::random_v4();
  const fs::path dir = config::instance_dir(manager.data_dir, instance.id);
  // The directory and its tmp subdirectory are made before any file is written into them.
  config::ensure_directory(dir);
  config::ensure_directory(dir / INSTANCE_TMP_DIR);

  // Only the SHA-256 hex digest of the owner code goes into server.json. The code itself is kept
  // in setup-code.txt.
  const std::string owner_code = config::random_hex_token();
  const std::string storage_key = new_storage_key();
  instance.request_id = request_id;
  instance.created_at = config::now_rfc3339();
  // A new instance starts at revision 1, and each settings change or archive toggle adds one.
  instance.revision = 1;
  instance.archived = false;
  instance.settings = settings;
  instance.ports = ports;
  instance.release = manager.config.server_sha256;

  const nlohmann::json document =
      creation_document(manager.config, instance, config::sha256_hex(owner_code), storage_key);
  config::write_atomic(dir / SERVER_JSON_FILE, server_json_text(document));
  config::write_atomic(dir / SETUP_CODE_FILE, owner_code);
  write_server_json(manager, instance);

  config::Disk copy = *held;
  copy.instances.emplace(instance.id, instance);
  config::push_audit(copy.audit, "create", instance.id, "ok");
  // The "create" audit entry is in the same copy as the new instance, so the two are committed
  // together.
  commit_registry(manager, held, std::move(copy));
  return instance;
}

// Copy, change, save and swap of one instance's record: `change` edits the instance and adds its audit
// entry to the copy; nothing is kept when it throws or the save fails. Returns the changed record.
template <typename F>
config::Instance change_instance(Manager& manager, const config::Uuid& id, F&& change) {
  auto held = manager.state.lock();
  config::Disk copy = *held;
  auto found = copy.instances.find(id);
  if (found == copy.instances.end()) fail(INSTANCE_NOT_FOUND_MESSAGE);
  change(found->second, copy.audit);
  // Copied out before commit_registry takes `copy` by move, since `found` points into that copy.
  config::Instance changed = found->second;
  commit_registry(manager, held, std::move(copy));
  return changed;
}

}  // namespace

// The hex token is decoded back to raw bytes before encoding, so the key is base64 of the random
// bytes rather than of their hex spelling.
std::string new_storage_key() { return base64_standard(token_bytes(config::random_hex_token())); }

boost::asio::awaitable<config::Instance> create_instance_operation(std::shared_ptr<Manager> manager,
                                                                   config::Uuid request_id,
                                                                   config::Settings settings) {
  // A nil id is refused before the lock is taken, because the replay search in create_locked
  // matches on this id.
  if (request_id.is_nil()) fail(REQUEST_ID_REQUIRED_MESSAGE);
  OperationGuard operation = co_await acquire_operation_lock(manager);
  co_return create_locked(*manager, request_id, settings);
}

boost::asio::awaitable<config::Instance> update_settings_operation(std::shared_ptr<Manager> manager,
                                                                   config::Uuid id, std::uint64_t revision,
                                                                   config::Settings settings) {
  config::validate_settings(settings);
  OperationGuard operation = co_await acquire_operation_lock(manager);
  // The running check and the change happen under the same operation lock, so no start can come in
  // between them.
  if (is_instance_running(*manager, id)) fail(STOP_BEFORE_SETTINGS_MESSAGE);
  co_return change_instance(*manager, id, [&](config::Instance& instance, std::vector<config::Audit>& audit) {
    // A client that read revision 3 can save only while the record is still at 3. Any save in
    // between has raised it to 4, and this check then refuses.
    if (instance.revision != revision) fail(STALE_REVISION_MESSAGE);
    if (instance.archived) fail(RESTORE_BEFORE_SETTINGS_MESSAGE);
    instance.settings = settings;
    instance.revision += 1;
    config::push_audit(audit, "settings", id, "ok");
  });
}

boost::asio::awaitable<void> set_archived(std::shared_ptr<Manager> manager, config::Uuid id, bool archived) {
  OperationGuard operation = co_await acquire_operation_lock(manager);
  if (is_instance_running(*manager, id)) fail(STOP_BEFORE_ARCHIVE_MESSAGE);
  change_instance(*manager, id, [&](config::Instance& instance, std::vector<config::Audit>& audit) {
    // No check of the old mark: archiving an archived instance is recorded like any other.
    instance.archived = archived;
    instance.revision += 1;
    config::push_audit(audit, archived ? "archive" : "restore", id, "ok");
  });
}

boost::asio::awaitable<std::string> reveal_owner_code(std::shared_ptr<Manager> manager, config::Uuid id) {
  OperationGuard operation = co_await acquire_operation_lock(manager);
  // The file path is built from the registry record that find_instance returns.
  const config::Instance instance = find_instance(*manager, id);
  std::string code = config::read_limited_file(
      config::instance_dir(manager->data_dir, instance.id) / SETUP_CODE_FILE, config::OWNER_CODE_LIMIT);
  // The read is capped at OWNER_CODE_LIMIT, and text that is not valid UTF-8 is refused.
  if (!json::is_valid_utf8(code)) fail(INVALID_OWNER_CODE_MESSAGE);
  // The audit entry is saved before the code is returned, so if that save throws, the code is not
  // handed out.
  record_audit(*manager, "owner-code-read", instance.id, "ok");
  co_return code;
}

}  // namespace sarovel::manager
