#pragma once

// Records the durability steps that storage takes, as short lines a test compares against a literal:
//
//   StorageSteps steps(dir);                 // only steps under `dir`, with paths relative to it
//   write_atomic(dir / "a.json", "{}");
//   steps.lines()  // {"file_flush *.tmp", "rename *.tmp -> a.json", "directory_flush ."}
//
// Temporary names (".write-<uuid>.tmp") are written as "*.tmp" so that the lines are stable.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/storage.hpp"

namespace sarovel::testing {

inline const char* storage_step_name(config::StorageStep step) {
  switch (step) {
    case config::StorageStep::file_flush:
      return "file_flush";
    case config::StorageStep::directory_flush:
      return "directory_flush";
    case config::StorageStep::rename:
      return "rename";
    case config::StorageStep::unlink:
      return "unlink";
    case config::StorageStep::remove_directory:
      return "remove_directory";
    case config::StorageStep::cleanup_checked:
      return "cleanup_checked";
  }
  return "?";
}

class StorageSteps {
 public:
  // `on_step`, when given, runs after a step under `base` is recorded and before it is taken; it may
  // throw to make that step fail.
  explicit StorageSteps(std::filesystem::path base,
                        std::function<void(const config::StorageEvent&)> on_step = nullptr)
      : base_(std::filesystem::weakly_canonical(base)),
        on_step_(std::move(on_step)),
        scope_([this](const config::StorageEvent& e) { record(e); }) {}

  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // The parent is resolved, the last component not: a link is shown as itself, not as what it points to.
  std::filesystem::path relative_to_base(const std::filesystem::path& path) const {
    const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
    return (std::filesystem::weakly_canonical(parent) / path.filename())
        .lexically_normal()
        .lexically_relative(base_);
  }

  std::string shown(const std::filesystem::path& path) const {
    if (path.empty()) return "";
    const std::filesystem::path relative = relative_to_base(path);
    std::string text = relative.string();
    const std::string name = relative.filename().string();
    if (name.rfind(".write-", 0) == 0 && name.size() > 4 && name.ends_with(".tmp")) {
      text = (relative.parent_path() / "*.tmp").string();
    }
    return text;
  }

  bool under_base(const std::filesystem::path& path) const {
    const std::string relative = relative_to_base(path).string();
    return !relative.empty() && relative.rfind("..", 0) != 0;
  }

  void record(const config::StorageEvent& e) {
    if (!under_base(e.path)) return;
    std::string line = std::string(storage_step_name(e.step)) + " " + shown(e.path);
    if (!e.target.empty()) line += " -> " + shown(e.target);
    {
      const std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    if (on_step_) on_step_(e);
  }

  std::filesystem::path base_;
  std::function<void(const config::StorageEvent&)> on_step_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  config::StorageObserverScope scope_;
};

}  // namespace sarovel::testing
