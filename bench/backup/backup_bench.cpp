// Backup throughput of one instance directory against the copy an administrator would otherwise make:
// `cp -a` of the same tree, `cp -a` followed by `sha256sum` of every file (what the snapshot's
// manifest gives in the same pass), and `cp -a` followed by `sync` (what the snapshot's flush gives:
// the copy on disk). All three run on the same tree with the page cache warm, in
// alternating rounds of one run; the figures are the ratios of the medians. Also reports the peak RSS
// of this process, which holds the snapshot code and nothing else of size.
//
// Then one sparse file (--sparse-mib of apparent size, a few MiB of data in three extents, the rest
// holes) in an instance of its own: one snapshot and one restore staging of it, each with its time and
// the disk it takes (allocated blocks of every file, as `du` counts them) against the source's.
// --sparse-mib 0 leaves that part out; --sparse-only 1 runs nothing else.
//
//   bench_backup [--small N] [--small-bytes B] [--large N] [--large-mib M] [--rounds R] [--dir PATH]
//                [--sparse-mib M] [--sparse-only 0|1]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "backup/copy.hpp"
#include "backup/parallel_copy.hpp"
#include "backup/restore_staging.hpp"
#include "config/storage.hpp"
#include "stats.hpp"

namespace fs = std::filesystem;
using namespace sarovel;

namespace {

struct Options {
  int small_files = 10'000;
  std::size_t small_bytes = 10'240;  // average; sizes vary from 0 to twice this
  int large_files = 4;
  std::size_t large_mib = 230;
  int rounds = 3;
  fs::path dir = "/tmp";
  std::size_t sparse_mib = 4096;
  bool sparse_only = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--small")
      o.small_files = std::stoi(value);
    else if (flag == "--small-bytes")
      o.small_bytes = std::stoul(value);
    else if (flag == "--large")
      o.large_files = std::stoi(value);
    else if (flag == "--large-mib")
      o.large_mib = std::stoul(value);
    else if (flag == "--rounds")
      o.rounds = std::stoi(value);
    else if (flag == "--dir")
      o.dir = value;
    else if (flag == "--sparse-mib")
      o.sparse_mib = std::stoul(value);
    else if (flag == "--sparse-only")
      o.sparse_only = value == "1";
    else
      throw std::runtime_error("unknown option " + flag);
  }
  return o;
}

// The tree: server.json, small files spread over 100 directories two levels deep, a few large files.
std::uint64_t build_tree(const fs::path& root, const Options& o) {
  std::mt19937_64 random(42);
  std::uint64_t total = 0;
  std::string buffer(std::max<std::size_t>(o.small_bytes * 2, 1 << 20), '\0');
  for (char& c : buffer) c = static_cast<char>(random());
  const auto put = [&](const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (std::size_t done = 0; done < bytes;) {
      const std::size_t n = std::min(bytes - done, buffer.size());
      out.write(buffer.data(), static_cast<std::streamsize>(n));
      done += n;
    }
    total += bytes;
  };
  put(root / "server.json", 2'000);
  for (int i = 0; i < o.small_files; ++i) {
    put(root / ("d" + std::to_string(i % 10)) / ("e" + std::to_string(i % 100)) / ("f" + std::to_string(i)),
        random() % (o.small_bytes * 2 + 1));
  }
  for (int i = 0; i < o.large_files; ++i)
    put(root / "worlds" / ("large" + std::to_string(i)), o.large_mib << 20);
  return total;
}

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

double seconds_of(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using sarovel::bench::median;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Bytes allocated on disk to the regular files below `root` (st_blocks, as du counts them).
std::uint64_t allocated_bytes(const fs::path& root) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) throw std::runtime_error("lstat " + entry.path().string());
    if (S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

double mib_of(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// A snapshot and a restore staging of an instance whose one large file is sparse: the disk each
// takes against the source's, and their times.
void sparse_file_run(const fs::path& work, const Options& o) {
  const fs::path data_dir = work / "sparse-data";
  config::Instance instance;
  instance.id = config::Uuid::random_v4();
  instance.request_id = config::Uuid::random_v4();
  instance.settings = config::Settings{"Sparse", "eu-west", false, 100, 1024, false};
  instance.release = std::string(64, 'a');
  const fs::path instance_dir = config::instance_dir(data_dir, instance.id);
  fs::create_directories(instance_dir / "worlds");
  fs::create_directories(data_dir / config::BACKUPS_DIR);
  config::write_atomic(instance_dir / "server.json", std::string(2'000, ' '));

  // Data at the start, in the middle and at the end; holes between.
  const std::uint64_t size = static_cast<std::uint64_t>(o.sparse_mib) << 20;
  const int fd =
      ::open((instance_dir / "worlds" / "sparse.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("sparse file");
  std::string extent(1 << 20, '\0');
  std::mt19937_64 random(7);
  for (char& c : extent) c = static_cast<char>(random());
  for (const std::uint64_t offset : {std::uint64_t{0}, size / 2, size - extent.size()}) {
    if (::pwrite(fd, extent.data(), extent.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(extent.size()))
      throw std::runtime_error("sparse file write");
  }
  ::fsync(fd);
  ::close(fd);

  const std::uint64_t source = allocated_bytes(instance_dir);
  backup::Snapshot snapshot;
  const double t_snapshot =
      seconds_of([&] { snapshot = backup::create_snapshot(data_dir, instance_dir, instance, "manual"); });
  const fs::path snapshot_data =
      backup::snapshot_dir(data_dir, instance.id, snapshot.id) / backup::SNAPSHOT_DATA_DIR;
  const std::uint64_t in_snapshot = allocated_bytes(snapshot_data);
  const fs::path restore =
      data_dir / config::INSTANCES_DIR / (".restore-" + config::Uuid::random_v4().to_string());
  const double t_restore = seconds_of([&] { backup::stage_restore(data_dir, snapshot, restore); });
  const std::uint64_t in_restore = allocated_bytes(restore);
  std::printf("sparse file: %zu MiB apparent, %.1f MiB allocated in the instance (with server.json)\n",
              o.sparse_mib, mib_of(source));
  std::printf("sparse snapshot: %.3f s, %.1f MiB allocated (%.2f x the source's)\n", t_snapshot,
              mib_of(in_snapshot), static_cast<double>(in_snapshot) / static_cast<double>(source));
  std::printf("sparse restore staging: %.3f s, %.1f MiB allocated (%.2f x the source's)\n", t_restore,
              mib_of(in_restore), static_cast<double>(in_restore) / static_cast<double>(source));
  fs::remove_all(data_dir);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  char pattern[] = "sarovel-bench-backup-XXXXXX";
  const fs::path base = o.dir / pattern;
  std::string base_text = base.string();
  if (::mkdtemp(base_text.data()) == nullptr) throw std::runtime_error("mkdtemp");
  const fs::path work = base_text;
  if (o.sparse_only) {
    sparse_file_run(work, o);
    fs::remove_all(work);
    return 0;
  }
  const fs::path data_dir = work / "data";

  config::Instance instance;
  instance.id = config::Uuid::random_v4();
  instance.request_id = config::Uuid::random_v4();
  instance.settings = config::Settings{"Bench", "eu-west", false, 100, 1024, false};
  instance.release = std::string(64, 'a');
  const fs::path instance_dir = config::instance_dir(data_dir, instance.id);
  fs::create_directories(instance_dir);
  fs::create_directories(data_dir / config::BACKUPS_DIR);
  const long rss_before_tree = peak_rss_kib();
  const std::uint64_t bytes = build_tree(instance_dir, o);
  const long rss_after_tree = peak_rss_kib();
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("tree: %d small files (mean %zu bytes), %d large files of %zu MiB, %.1f MiB in all\n",
              o.small_files, o.small_bytes, o.large_files, o.large_mib, mib);
  // Warm the page cache with the whole tree.
  run_shell("find '" + instance_dir.string() + "' -type f -print0 | xargs -0 cat > /dev/null");

  std::vector<double> ours, serial, cp, cp_hash, cp_sync;
  const fs::path copy = work / "copy";
  for (int round = 0; round < o.rounds; ++round) {
    // The snapshot, then removed so every round starts from the same state.
    backup::Snapshot snapshot;
    ours.push_back(
        seconds_of([&] { snapshot = backup::create_snapshot(data_dir, instance_dir, instance, "manual"); }));
    config::remove_inside_storage(data_dir / config::BACKUPS_DIR / instance.id.to_string(),
                                  backup::snapshot_dir(data_dir, instance.id, snapshot.id));
    run_shell("sync");
    // The same snapshot with one copy worker, file after file: what the pool of copy workers gains.
    backup::BackupOptions one_at_a_time;
    one_at_a_time.copy_workers = 1;
    serial.push_back(seconds_of([&] {
      snapshot = backup::create_snapshot(data_dir, instance_dir, instance, "manual", one_at_a_time);
    }));
    config::remove_inside_storage(data_dir / config::BACKUPS_DIR / instance.id.to_string(),
                                  backup::snapshot_dir(data_dir, instance.id, snapshot.id));
    run_shell("sync");
    cp.push_back(
        seconds_of([&] { run_shell("cp -a '" + instance_dir.string() + "' '" + copy.string() + "'"); }));
    fs::remove_all(copy);
    run_shell("sync");
    cp_hash.push_back(seconds_of([&] {
      run_shell("cp -a '" + instance_dir.string() + "' '" + copy.string() + "'");
      run_shell("cd '" + copy.string() + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null");
    }));
    fs::remove_all(copy);
    run_shell("sync");
    cp_sync.push_back(seconds_of(
        [&] { run_shell("cp -a '" + instance_dir.string() + "' '" + copy.string() + "' && sync"); }));
    fs::remove_all(copy);
    run_shell("sync");
    std::printf(
        "round %d: snapshot %.3f s, file by file %.3f s, cp -a %.3f s, cp -a + sha256sum %.3f s, cp -a + "
        "sync %.3f s\n",
        round + 1, ours.back(), serial.back(), cp.back(), cp_hash.back(), cp_sync.back());
  }
  const double t_ours = median(ours), t_cp = median(cp), t_cp_hash = median(cp_hash),
               t_cp_sync = median(cp_sync);
  std::printf("median MiB/s: snapshot %.0f, cp -a %.0f, cp -a + sha256sum %.0f, cp -a + sync %.0f\n",
              mib / t_ours, mib / t_cp, mib / t_cp_hash, mib / t_cp_sync);
  std::printf("throughput ratio: %.2f x cp -a + sha256sum, %.2f x cp -a\n", t_cp_hash / t_ours,
              t_cp / t_ours);
  std::printf("throughput ratio: %.2f x cp -a + sync (the copy on disk, as the snapshot's)\n",
              t_cp_sync / t_ours);
  std::printf("copy workers: %zu; file by file takes %.2f x the time of the snapshot\n",
              backup::copy_worker_count(), median(serial) / t_ours);
  std::printf("peak RSS: %ld KiB before building the tree, %ld KiB after it, %ld KiB after %d snapshots\n",
              rss_before_tree, rss_after_tree, peak_rss_kib(), o.rounds);
  fs::remove_all(data_dir);
  if (o.sparse_mib > 0) sparse_file_run(work, o);
  fs::remove_all(work);
  return 0;
}
