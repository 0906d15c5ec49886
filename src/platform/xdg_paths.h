/*
 * Declares the Linux path service, which stores only the identifier and works out its answers anew
 * on each call.
 */
#pragma once
// The application's folders on Linux, named by the identifier under the XDG base folders.
#include <filesystem>
#include <string>

#include "platform/services.h"

namespace zorvi::platform {

class XdgPathService : public PathService {
 public:
  explicit XdgPathService(std::string identifier) : identifier_(std::move(identifier)) {}
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const override;
  std::expected<std::filesystem::path, std::string> app_cache_dir() const override;
  std::expected<std::filesystem::path, std::string> app_log_dir() const override;
  std::expected<std::filesystem::path, std::string> home_dir() const override;
  std::expected<std::filesystem::path, std::string> resource_dir() const override;
  std::expected<std::filesystem::path, std::string> executable_path() const override;

 private:
  // An absolute path in variable wins; otherwise fallback is taken below the home folder. The
  // identifier is appended either way, and the call fails only when the home folder is needed and
  // cannot be found.
  std::expected<std::filesystem::path, std::string> base(const char* variable, const char* fallback) const;
  std::string identifier_;
};

}  // namespace zorvi::platform
