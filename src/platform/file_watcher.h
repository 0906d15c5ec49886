#pragma once
// File-system change watching: a watcher reports changes below one folder to its handler, on the
// watcher's own side of things (never on the caller's thread), until it is destroyed.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zorvi::platform {

enum class ChangeCategory { Any, Access, Create, Modify, Remove, Other };

struct ChangeNotification {
  ChangeCategory category = ChangeCategory::Any;
  std::vector<std::string> paths;  // absolute
  bool rescan = false;             // the watcher lost track of changes
};

// The watcher failed in a way that may have lost changes; its detail is never shown.
struct WatcherError {};

using WatcherMessage = std::variant<ChangeNotification, WatcherError>;
// Called once per message; must not block. Destroying the watcher releases it.
using WatcherHandler = std::function<void(WatcherMessage)>;

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Starts watching `directory`, and every folder below it when `recursive`. errno on failure.
  virtual std::expected<void, int> watch(const std::string& directory, bool recursive) = 0;
};

class FileWatchService {
 public:
  virtual ~FileWatchService() = default;
  virtual std::expected<std::unique_ptr<FileWatcher>, int> create(WatcherHandler handler) = 0;
};

}  // namespace zorvi::platform
