#include "backup/listing.hpp"

#include <algorithm>

#include "config/storage.hpp"
#include "core/error.hpp"

namespace sarovel::backup {

std::vector<Snapshot> list_snapshots(const fs::path& data_dir, const config::Uuid& instance_id,
                                     const BackupLimits& limits) {
  const fs::path dir = instance_backups_dir(data_dir, instance_id);
  // Only a truly absent directory means no snapshots: any other failure to look fails the listing, which
  // would otherwise show nothing and let a backup pass the snapshot limit.
  if (!config::path_exists(dir)) return {};
  std::vector<Snapshot> snapshots;
  for (const std::string& name : config::list_directory(dir)) {
    const std::optional<config::Uuid> id = config::Uuid::try_parse(name);
    if (!id) continue;
    snapshots.push_back(read_snapshot(data_dir, instance_id, *id));
    if (snapshots.size() > limits.snapshot_limit) throw Error(std::string(BACKUP_COUNT_MESSAGE));
  }
  sort_snapshots(snapshots);
  return snapshots;
}

void sort_snapshots(std::vector<Snapshot>& snapshots) {
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.created_at > b.created_at; });
}

}  // namespace sarovel::backup
