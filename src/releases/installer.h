#pragma once
// Installs a verified package behind a privilege prompt. The client never hands root a file:
// pkexec starts the client's own executable in its install step, which takes the signature and
// the package on its standard input, keeps them in a folder only root can enter, verifies the
// signature with the built-in release key itself and only then gives that copy to the system's
// package installer.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/co.h"

namespace zorvi::releases {

// The argument that starts the install step instead of the client (the polkit action names it).
inline constexpr std::string_view kInstallStepArgument = "--install-update";

// Larger packages are refused, by the download and by the install step.
inline constexpr std::size_t kPackageSizeLimit = std::size_t{512} << 20;
inline constexpr std::string_view kPackageTooLarge = "The update package is larger than 512 MiB.";
// A minisign signature file in base64 is some 400 characters; anything longer is not one.
inline constexpr std::size_t kSignatureLineLimit = 4096;

// pkexec, this executable, the install step's argument.
std::vector<std::string> default_installer_command();

// Starts `command` and writes the signature (base64 of the minisign file, one line) and then
// the package to its standard input. Exit status 0 of the installer is success.
base::Awaitable<std::expected<void, std::string>> run_installer(std::vector<std::string> command,
                                                                std::string signature_base64,
                                                                const std::string& package);

struct InstallStepOptions {
  std::string pubkey;  // base64 of the minisign public-key file
  // Root's own folder; each install gets a fresh 0700 folder inside it.
  std::filesystem::path work_parent = "/var/cache/zorvi-desktop";
  // The verified copy's path is appended.
  std::vector<std::string> installer{"/usr/bin/apt-get", "install", "-y"};
  std::size_t package_limit = kPackageSizeLimit;
};

// The install step: reads "<signature base64>\n<package>" from `input_fd` to its end, keeps it
// in a fresh private folder, verifies it and runs the installer on that copy, which is removed
// afterwards. Nothing of the caller's environment or files is read.
std::expected<void, std::string> run_install_step(int input_fd, const InstallStepOptions& options);

// The executable's install step with the built-in key: refuses unless it runs as root. Gives the
// process's exit code; the failure, if any, went to standard error.
int install_step_main();

}  // namespace zorvi::releases
