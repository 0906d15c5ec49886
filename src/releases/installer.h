#pragma once
// Runs a verified package through the system's package installer behind a privilege prompt:
// the bytes go to a private folder, the program is started directly (never through a shell)
// and awaited without holding a thread.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/co.h"

namespace zorvi::releases {

// The program and its leading arguments; the package's path is appended as the last argument.
inline const std::vector<std::string> kDefaultInstallerCommand{"/usr/bin/pkexec", "/usr/bin/apt-get", "install",
                                                               "-y"};

// Writes `bytes` as `file_name` into a fresh 0700 folder under `parent`, created exclusively.
std::expected<std::filesystem::path, std::string> write_private_package(const std::filesystem::path& parent,
                                                                        std::string_view file_name,
                                                                        std::string_view bytes);

// Exit status 0 of the installer is success; the package and its folder are removed afterwards.
base::Awaitable<std::expected<void, std::string>> run_installer(std::vector<std::string> command,
                                                                std::string file_name, const std::string& bytes);

}  // namespace zorvi::releases
