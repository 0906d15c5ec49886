#pragma once
// Desktop entry files (the freedesktop.org format) that the shell writes for launch at login and
// for the URL-scheme handler, and the default-handler list (mimeapps.list) that names it.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::platform::desktop {

// One argument of an Exec key, quoted and escaped so that the launcher passes it unchanged
// (also through the file's own string escapes). Fails for text that cannot stand in one line.
std::expected<std::string, std::string> exec_argument(std::string_view argument);

// The entry that starts the program at login, with no further arguments.
std::expected<std::string, std::string> autostart_entry(std::string_view name, std::string_view executable);

// The entry that opens links of the schemes with the program: Exec="<exe>" %u.
std::expected<std::string, std::string> scheme_handler_entry(std::string_view name, std::string_view executable,
                                                             const std::vector<std::string>& schemes);

// `mimeapps` with "<mime>=<desktop_id>" set in its [Default Applications] group (created when
// missing); every other line stays as it was.
std::string with_default_handler(std::string_view mimeapps, std::string_view mime, std::string_view desktop_id);

// The scheme's MIME type for handlers, "x-scheme-handler/<scheme>".
std::string scheme_mime_type(std::string_view scheme);

}  // namespace zorvi::platform::desktop
