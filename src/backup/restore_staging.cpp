#include "backup/restore_staging.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "backup/copy.hpp"
#include "backup/parallel_copy.hpp"
#include "backup/snapshot.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"
#include "platform/fs.hpp"

namespace sarovel::backup {

namespace {

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Opens a directory that the caller has just checked, without following a link swapped in since.
platform::UniqueFd open_checked_directory(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) throw Error("Symbolic links are not allowed in manager storage");
    throw_os_error();
  }
  return fd;
}

}  // namespace

void stage_restore(const fs::path& data_dir, const Snapshot& snapshot, const fs::path& restore_dir,
                   const std::function<void()>& after_file) {
  config::reject_links(restore_dir);
  if (config::path_exists(restore_dir)) throw Error(std::string(STAGING_EXISTS_MESSAGE));
  config::ensure_directory(restore_dir);

  const fs::path source_root = snapshot_dir(data_dir, snapshot.instance.id, snapshot.id) / SNAPSHOT_DATA_DIR;
  config::reject_links(source_root);

  // Several files are copied at once; each copy hashes the bytes it reads from the snapshot and is
  // checked against the manifest, so a staged file is the one the snapshot recorded.
  {
    ParallelCopy pool(BackupOptions{}, CopyFlush::deferred, after_file);
    try {
      for (const Entry& entry : snapshot.files) {
        check_backup_path(entry.path);
        const std::vector<std::string> parts = split_components(entry.path);
        if (parts.empty()) throw Error(std::string(EMPTY_ENTRY_MESSAGE));
        fs::path source = source_root;
        fs::path destination = restore_dir;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
          source /= parts[i];
          config::reject_links(source);
          destination /= parts[i];
          config::ensure_directory(destination);
        }
        auto dirs = std::make_shared<std::pair<platform::UniqueFd, platform::UniqueFd>>(
            open_checked_directory(source), open_checked_directory(destination));
        ParallelCopy::Job job{dirs->first.get(),
                              dirs->second.get(),
                              dirs,
                              parts.back(),
                              destination,
                              entry.bytes,
                              CopiedFile{entry.bytes, entry.sha256}};
        // A copy that failed earlier ends the staging with its error, as it would have file by file.
        if (!pool.add(std::move(job))) pool.finish();
      }
    } catch (...) {
      pool.rethrow_earlier_failure();
      throw;
    }
    pool.finish();
  }

  config::ensure_directory(restore_dir / "tmp");

  // The staged tree, files and directories, reaches the disk before transaction.json names it; then
  // the restore directory's own entry in instances.
  const platform::UniqueFd root = open_checked_directory(restore_dir);
  flush_copied_tree(root.get(), restore_dir);
  config::sync_directory(restore_dir.parent_path());
}

}  // namespace sarovel::backup
