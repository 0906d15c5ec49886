#pragma once
// Where the shell serves its own pages, and how the command channel tells its pages from others.
#include <string>
#include <string_view>

namespace zorvi::platform {

inline constexpr std::string_view kAppScheme = "zorvi-app";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "zorvi-app://localhost";
// Commands arrive as POSTs to this scheme from the shell's own pages.
inline constexpr std::string_view kIpcScheme = "zorvi-ipc";

// An absolute URL for a window's page: "index.html" and "/launcher.html?x" become URLs under
// kAppOrigin; absolute URLs stay as they are.
std::string page_url(std::string_view page);

// A page the shell serves itself: the front-end origin (also in its http/https forms), or a host
// "<protocol>.localhost" of one of the shell's own protocols.
bool is_local_origin(std::string_view url);

}  // namespace zorvi::platform
