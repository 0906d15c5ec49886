/*
 * Builds the text of desktop entries, one kind for autostart and one for URL schemes, and edits
 * the text of a default-handler list. It works on strings alone: callers pass text in and get new
 * text or an error message back. Both entry builders quote the program path through exec_argument
 * and escape the name on its own, and they return an error rather than a partial entry.
 */
#include "platform/desktop/desktop_entry.h"

#include <optional>

#include "base/strcat.h"

namespace zorvi::platform::desktop {

namespace {

constexpr std::string_view kDefaultGroup = "[Default Applications]";

// A line break inside a value would end it and turn the rest into a line of its own in the entry.
bool single_line(std::string_view text) { return text.find_first_of("\n\r") == std::string_view::npos; }

// A value of type string or localestring: backslash escapes for the file's own reader.
std::string escape_value(std::string_view text) {
  std::string out;
  // Line breaks are not handled here, so callers refuse them with single_line first.
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else out.push_back(c);
  }
  return out;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::expected<std::string, std::string> exec_argument(std::string_view argument) {
  if (argument.empty() || !single_line(argument) || argument.find('\0') != std::string_view::npos)
    return std::unexpected("the program path cannot be written into a desktop entry");
  // Inside double quotes the Exec rules want ", `, $ and \ escaped by a backslash, and a literal
  // percent sign doubled; the file's string escapes then double every backslash again.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // The order matters, since this pass must also double the backslashes added above. A path
  // /opt/a$b becomes "/opt/a\$b" in the loop and "/opt/a\\$b" here; a backslash in the path ends
  // up as four, and 5% as 5%%.
  return escape_value(quoted);
}

std::expected<std::string, std::string> autostart_entry(std::string_view name, std::string_view executable) {
  auto exec = exec_argument(executable);
  if (!exec) return std::unexpected(exec.error());
  if (!single_line(name)) return std::unexpected("the application name cannot be written into a desktop entry");
  return base::cat("[Desktop Entry]\n", "Type=Application\n", "Version=1.0\n", "Name=", escape_value(name), "\n",
                   "Exec=", *exec, "\n", "Terminal=false\n", "StartupNotify=false\n",
                   "X-GNOME-Autostart-enabled=true\n");
}

std::string scheme_mime_type(std::string_view scheme) { return base::cat("x-scheme-handler/", scheme); }

std::expected<std::string, std::string> scheme_handler_entry(std::string_view name, std::string_view executable,
                                                             const std::vector<std::string>& schemes) {
  auto exec = exec_argument(executable);
  if (!exec) return std::unexpected(exec.error());
  if (!single_line(name)) return std::unexpected("the application name cannot be written into a desktop entry");
  std::string mimes;
  for (const auto& s : schemes) {
    // A semicolon would split the MimeType list, and a line break would end it. One bad scheme
    // fails the whole entry.
    if (s.empty() || s.find_first_of(";\n\r=[]") != std::string::npos)
      return std::unexpected(base::cat("the URL scheme `", s, "` cannot be registered"));
    mimes += scheme_mime_type(s) + ";";
  }
  // The %u stands outside the quoted path because field codes are not to be used inside quotes;
  // the launcher puts the link there. Percent signs of the path were doubled, so this is the only
  // field code on the line.
  return base::cat("[Desktop Entry]\n", "Type=Application\n", "Version=1.0\n", "Name=", escape_value(name), "\n",
                   "Exec=", *exec, " %u\n", "Terminal=false\n", "NoDisplay=true\n", "MimeType=", mimes, "\n");
}

// Returns the list with desktop_id as the handler of mime. Only the first default group is edited;
// other lines keep their text and order, and each line of the result ends in a newline, even if
// the input's last one did not.
std::string with_default_handler(std::string_view mimeapps, std::string_view mime, std::string_view desktop_id) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < mimeapps.size()) {
    auto end = mimeapps.find('\n', start);
    if (end == std::string_view::npos) end = mimeapps.size();
    lines.emplace_back(mimeapps.substr(start, end - start));
    start = end + 1;
  }
  std::string entry = base::cat(mime, "=", desktop_id);

  std::optional<std::size_t> group_start;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (trim(lines[i]) == kDefaultGroup) {
      group_start = i;
      break;
    }
  // With no such group, one is appended, set off by a blank line unless the text is empty or
  // already ends in one.
  if (!group_start) {
    if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back(kDefaultGroup);
    lines.push_back(entry);
  } else {
    std::size_t insert_at = *group_start + 1;
    std::vector<std::size_t> repeats;
    bool replaced = false;
    for (std::size_t i = *group_start + 1; i < lines.size(); ++i) {
      std::string t = trim(lines[i]);
      if (!t.empty() && t.front() == '[') break;
      // Tracks the spot after the group's last line that is neither blank nor a comment. With the
      // header at 0, a key at 1, a blank at 2 and the next header at 3, a new entry goes in at 2,
      // ahead of the blank.
      if (!t.empty() && t.front() != '#') insert_at = i + 1;
      auto eq = t.find('=');
      if (eq != std::string::npos && trim(t.substr(0, eq)) == mime) {
        // The first match is overwritten in place, losing whatever handlers it named; later ones
        // are only noted, so that the indices stay valid during the scan. They are then erased
        // from the back for the same reason.
        if (replaced) repeats.push_back(i);
        else lines[i] = entry;
        replaced = true;
      }
    }
    // A key given twice would leave the older handler in force for some readers.
    for (auto it = repeats.rbegin(); it != repeats.rend(); ++it)
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*it));
    // Nothing was erased if no match was found, so insert_at still points at the right line.
    if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), entry);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace zorvi::platform::desktop
