#pragma once
// Whether an application's own icon is installed where every icon theme finds it.
#include <filesystem>
#include <string_view>
#include <vector>

namespace zorvi::platform::desktop {

// The folders icons are looked up under, in order: ~/.icons, then "icons" in each XDG data folder
// (the user's first), then the unthemed /usr/share/pixmaps.
std::vector<std::filesystem::path> icon_folders();

// Whether `name` is an icon of the hicolor theme, in any size, under one of `folders`, or an
// unthemed icon directly in one of them. Applications install their icons there, and every theme
// falls back to hicolor. Read from the folders themselves: asking GTK's icon theme would load it,
// with GTK's built-in icons, and keep more than a megabyte in the process for a yes or no.
bool has_installed_icon(std::string_view name, const std::vector<std::filesystem::path>& folders);

}  // namespace zorvi::platform::desktop
