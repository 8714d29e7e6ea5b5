#pragma once

#include <filesystem>

namespace sarovel::cli {

// Makes a data directory that this process has just created private to the account it runs as: POSIX
// ACL entries removed (access and default), mode exactly 0700, owner checked. The directory is opened
// once, without following a link, and every change is made through that descriptor. Fails with "Could
// not restrict manager data ACL" and the reason as its cause.
void restrict_data_dir_acl(const std::filesystem::path& data_dir);

}  // namespace sarovel::cli
