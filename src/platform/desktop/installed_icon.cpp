/*
 * Looks for an icon by testing for files on disk, keeping no cache, so each call sees the folders
 * as they are at that moment. The folders come from the caller, normally out of icon_folders(),
 * and the search ends at the first match.
 */
#include "platform/desktop/installed_icon.h"

#include <glib.h>

#include <string>
#include <system_error>

namespace zorvi::platform::desktop {

namespace {

constexpr std::string_view kExtensions[] = {".png", ".svg", ".xpm"};

bool has_icon_file(const std::filesystem::path& folder, std::string_view name) {
  std::error_code ec;
  for (auto extension : kExtensions) {
    std::string file(name);
    file += extension;
    if (std::filesystem::is_regular_file(folder / file, ec)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::filesystem::path> icon_folders() {
  std::vector<std::filesystem::path> folders;
  folders.push_back(std::filesystem::path(g_get_home_dir()) / ".icons");
  folders.push_back(std::filesystem::path(g_get_user_data_dir()) / "icons");
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir)
    folders.push_back(std::filesystem::path(*dir) / "icons");
  folders.emplace_back("/usr/share/pixmaps");
  return folders;
}

bool has_installed_icon(std::string_view name, const std::vector<std::filesystem::path>& folders) {
  // With a slash the name could leave the folder it is joined to; an absolute one would replace
  // that folder.
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  for (const auto& folder : folders) {
    if (has_icon_file(folder, name)) return true;
    // A missing hicolor folder sets ec, which ends the loop quietly and lets the next folder be
    // tried.
    std::error_code ec;
    // Sizes ("48x48", "scalable", "256x256@2"), each with its "apps" context.
    for (std::filesystem::directory_iterator size(folder / "hicolor", ec), end; !ec && size != end;
         size.increment(ec)) {
      if (has_icon_file(size->path() / "apps", name)) return true;
    }
  }
  return false;
}

}  // namespace zorvi::platform::desktop
