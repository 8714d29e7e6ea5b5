#pragma once

// Instance operations on the registry: creation, settings update, archive and restore, and the owner
// code. Each takes the operation lock itself and throws its own message on failure; the handlers
// (api/instance_handlers.hpp) turn that into the client's fixed answer.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "config/ids.hpp"
#include "config/records.hpp"
#include "manager/manager.hpp"

namespace sarovel::manager {

inline constexpr std::string_view SETUP_CODE_FILE = "setup-code.txt";
inline constexpr std::string_view INSTANCE_TMP_DIR = "tmp";

inline constexpr std::string_view REQUEST_ID_REQUIRED_MESSAGE = "A request UUID is required";
inline constexpr std::string_view REQUEST_ID_REUSED_MESSAGE =
    "Request ID was already used with different settings";
inline constexpr std::string_view INSTANCE_LIMIT_MESSAGE =
    "Instance limit reached (archived instances retain their ports)";
inline constexpr std::string_view STOP_BEFORE_SETTINGS_MESSAGE = "Stop the instance before changing settings";
inline constexpr std::string_view STALE_REVISION_MESSAGE = "Settings changed; refresh before saving";
inline constexpr std::string_view RESTORE_BEFORE_SETTINGS_MESSAGE =
    "Restore the instance before changing settings";
inline constexpr std::string_view STOP_BEFORE_ARCHIVE_MESSAGE = "Stop the instance before archiving";
inline constexpr std::string_view INVALID_OWNER_CODE_MESSAGE = "Invalid owner code";

// Creates an instance (ports, directory, owner code, storage key, server.json, registry entry with the
// audit entry "create"/"ok"), or returns the stored instance when `request_id` made one with equal
// settings. The settings must have passed validate_settings.
boost::asio::awaitable<config::Instance> create_instance_operation(std::shared_ptr<Manager> manager,
                                                                   config::Uuid request_id,
                                                                   config::Settings settings);

// Replaces the settings of a stopped, unarchived instance at `revision`, raising the revision by one
// and recording "settings"/"ok". Returns the updated instance.
boost::asio::awaitable<config::Instance> update_settings_operation(std::shared_ptr<Manager> manager,
                                                                   config::Uuid id, std::uint64_t revision,
                                                                   config::Settings settings);

// Archives (true) or restores (false) an instance without a launched process, raising its revision by
// one and recording "archive"/"ok" or "restore"/"ok".
boost::asio::awaitable<void> set_archived(std::shared_ptr<Manager> manager, config::Uuid id, bool archived);

// The instance's owner code, shown only after "owner-code-read"/"ok" has been saved.
boost::asio::awaitable<std::string> reveal_owner_code(std::shared_ptr<Manager> manager, config::Uuid id);

// 32 random bytes in standard base64 with padding (44 characters): the server's storage key.
std::string new_storage_key();

}  // namespace sarovel::manager
