/*
 * Declares the service that switches launch at login; it remembers no on/off flag, so a change
 * made to the entry by other programs shows in the next query.
 */
#pragma once
// Launch at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop.
#include <filesystem>
#include <string>

#include "platform/services.h"

namespace zorvi::platform::desktop {

class DesktopAutostart : public AutostartService {
 public:
  DesktopAutostart(const PathService& paths, std::string identifier, std::string name)
      : paths_(paths), identifier_(std::move(identifier)), name_(std::move(name)) {}
  Status enable() override;
  Status disable() override;
  std::expected<bool, std::string> is_enabled() const override;

 private:
  std::expected<std::filesystem::path, std::string> entry_path() const;
  // Held by reference: the path service must outlive this object.
  const PathService& paths_;
  std::string identifier_;
  std::string name_;
};

}  // namespace zorvi::platform::desktop
