#include "maintenance/leftovers.hpp"

#include <sys/stat.h>

#include <exception>
#include <optional>

#include "backup/snapshot.hpp"
#include "config/ids.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"
#include "maintenance/snapshots.hpp"
#include "maintenance/transaction.hpp"

namespace sarovel::maintenance {

namespace {

// Whether `name` is `prefix`, a UUID in the lower-case hyphenated form the manager writes, and `suffix`.
bool is_made_name(std::string_view name, std::string_view prefix, std::string_view suffix = {}) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  if (name.size() < prefix.size() + suffix.size()) return false;
  const std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto id = config::Uuid::try_parse(rest);
  return id && id->to_string() == rest;
}

bool is_uuid_name(std::string_view name) { return is_made_name(name, ""); }

// lstat's file type of `path`; nothing when it cannot be examined.
std::optional<mode_t> type_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & S_IFMT;
}

class Cleaner {
 public:
  explicit Cleaner(const fs::path& data_dir) : data_dir_(data_dir) {}

  std::vector<KeptLeftover> take() { return std::move(kept_); }

  // Runs `step`; a failure is noted against `relative` and the cleaning goes on.
  template <typename Step>
  void attempt(const std::string& relative, Step&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      kept_.push_back(KeptLeftover{relative, outermost_message(e)});
    }
  }

  // Names in `dir` (relative: `relative`); an unreadable directory is noted and gives none.
  std::vector<std::string> names_in(const fs::path& dir, const std::string& relative) {
    std::vector<std::string> names;
    attempt(relative, [&] {
      if (config::path_exists(dir)) names = config::list_directory(dir);
    });
    return names;
  }

  // Real directories (not links) named by a UUID in `dir`.
  std::vector<std::string> uuid_directories(const fs::path& dir, const std::string& relative) {
    std::vector<std::string> out;
    for (std::string& name : names_in(dir, relative)) {
      if (is_uuid_name(name) && type_of(dir / name) == S_IFDIR) out.push_back(std::move(name));
    }
    return out;
  }

  void remove_trees(const fs::path& dir, const std::string& relative,
                    std::initializer_list<std::string_view> prefixes) {
    for (const std::string& name : names_in(dir, relative)) {
      for (std::string_view prefix : prefixes) {
        if (!is_made_name(name, prefix)) continue;
        attempt(relative + "/" + name, [&] { config::remove_inside_storage(dir, dir / name); });
      }
    }
  }

  // The temporary files of atomic writes that never reached their rename. Only regular files: the
  // writer never makes anything else under that name.
  void remove_atomic_temps(const fs::path& dir, const std::string& relative) {
    for (const std::string& name : names_in(dir, relative)) {
      if (!is_made_name(name, config::ATOMIC_TEMP_PREFIX, config::ATOMIC_TEMP_SUFFIX)) continue;
      if (type_of(dir / name) != S_IFREG) continue;
      const std::string shown = relative.empty() ? name : relative + "/" + name;
      attempt(shown, [&] {
        config::remove_storage_file(dir / name);
        config::sync_directory(dir);
      });
    }
  }

 private:
  fs::path data_dir_;
  std::vector<KeptLeftover> kept_;
};

}  // namespace

std::vector<KeptLeftover> remove_leftovers(const fs::path& data_dir) {
  Cleaner cleaner(data_dir);
  cleaner.remove_atomic_temps(data_dir, "");

  const fs::path instances = data_dir / config::INSTANCES_DIR;
  const std::string instances_shown(config::INSTANCES_DIR);
  cleaner.remove_trees(instances, instances_shown, {PREVIOUS_DIR_PREFIX, RESTORE_DIR_PREFIX});
  for (const std::string& id : cleaner.uuid_directories(instances, instances_shown)) {
    cleaner.remove_atomic_temps(instances / id, instances_shown + "/" + id);
  }

  const fs::path backups = data_dir / config::BACKUPS_DIR;
  const std::string backups_shown(config::BACKUPS_DIR);
  for (const std::string& id : cleaner.uuid_directories(backups, backups_shown)) {
    cleaner.remove_trees(backups / id, backups_shown + "/" + id,
                         {backup::PENDING_DIR_PREFIX, DELETING_DIR_PREFIX});
  }
  return cleaner.take();
}

}  // namespace sarovel::maintenance
