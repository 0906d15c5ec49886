// The resolved grants and scopes of the five window capabilities.
#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/strcat.h"
#include "context/capability_set.h"

namespace zorvi::context {
namespace {

// Left out of the table and of its sorting: every name has it, so it cannot change their order.
constexpr std::string_view kPrefix = "plugin:";

// A scope is an id from command_scopes(); without one the grant carries no scope id.
struct Command {
  std::string_view name;
  std::optional<std::uint64_t> scope = std::nullopt;
};

struct ServiceCommands {
  std::string_view service;
  std::vector<Command> commands;
};

using CommandList = std::vector<ServiceCommands>;

// Granted to every capability.
constexpr CommandList core_commands() {
  // The order within these lists is free, since sorted_rows() sorts by name. A service may appear
  // again in a capability's further list, as "window" and "webview" do.
  return {
      {"app",
       {{"bundle_type"}, {"identifier"}, {"name"}, {"register_listener"}, {"remove_listener"},
        {"runtime_version"}, {"supports_multiple_windows"}, {"version"}}},
      {"event", {{"emit"}, {"emit_to"}, {"listen"}, {"unlisten"}}},
      {"image", {{"from_bytes"}, {"from_path"}, {"new"}, {"rgba"}, {"size"}}},
      {"menu",
       {{"append"}, {"create_default"}, {"get"}, {"insert"}, {"is_checked"}, {"is_enabled"}, {"items"}, {"new"},
        {"popup"}, {"prepend"}, {"remove"}, {"remove_at"}, {"set_accelerator"}, {"set_as_app_menu"},
        {"set_as_help_menu_for_nsapp"}, {"set_as_window_menu"}, {"set_as_windows_menu_for_nsapp"},
        {"set_checked"}, {"set_enabled"}, {"set_icon"}, {"set_text"}, {"text"}}},
      {"path",
       {{"basename"}, {"dirname"}, {"extname"}, {"is_absolute"}, {"join"}, {"normalize"}, {"resolve"},
        {"resolve_directory"}}},
      {"resources", {{"close"}}},
      {"tray",
       {{"get_by_id"}, {"new"}, {"remove_by_id"}, {"set_icon"}, {"set_icon_as_template"},
        {"set_icon_with_as_template"}, {"set_menu"}, {"set_show_menu_on_left_click"}, {"set_temp_dir_path"},
        {"set_title"}, {"set_tooltip"}, {"set_visible"}}},
      {"webview", {{"get_all_webviews"}, {"internal_toggle_devtools"}, {"webview_position"}, {"webview_size"}}},
      {"window",
       {{"activity_name"}, {"available_monitors"}, {"current_monitor"}, {"cursor_position"}, {"get_all_windows"},
        {"inner_position"}, {"inner_size"}, {"internal_toggle_maximize"}, {"is_always_on_top"}, {"is_closable"},
        {"is_decorated"}, {"is_enabled"}, {"is_focused"}, {"is_fullscreen"}, {"is_maximizable"},
        {"is_maximized"}, {"is_minimizable"}, {"is_minimized"}, {"is_resizable"}, {"is_visible"},
        {"monitor_from_point"}, {"outer_position"}, {"outer_size"}, {"primary_monitor"}, {"scale_factor"},
        {"scene_identifier"}, {"theme"}, {"title"}}},
  };
}

constexpr CommandList main_commands() {
  // "open" of "fs" stands here twice, with scopes 5 and 9. That makes two grants for the same
  // window, and resolve_command_access() returns both, 5 first.
  return {
      {"clipboard-manager", {{"write_text"}}},
      {"deep-link", {{"get_current"}}},
      {"dialog", {{"message"}, {"open"}, {"save"}}},
      {"fs",
       {{"fstat"}, {"read"}, {"seek"}, {"read_dir", 3}, {"read_text_file", 4}, {"open", 5}, {"open", 9},
        {"read_file", 6}, {"stat", 7}, {"mkdir", 8}, {"write", 9}, {"write_file", 9}, {"write_text_file", 10},
        {"rename", 11}, {"remove", 12}}},
      {"notifications",
       {{"batch"}, {"cancel"}, {"cancel_all"}, {"check_permissions"}, {"create_channel"}, {"delete_channel"},
        {"get_active"}, {"get_pending"}, {"is_permission_granted"}, {"list_channels"}, {"notify"},
        {"permission_state"}, {"register_action_types"}, {"register_for_push_notifications"},
        {"register_listener"}, {"remove_active"}, {"remove_listener"}, {"request_permission"},
        {"set_click_listener_active"}, {"show"}, {"unregister_for_push_notifications"}}},
      {"opener", {{"open_url", 1}, {"open_path", 2}, {"reveal_item_in_dir"}}},
      {"process", {{"exit"}, {"restart"}}},
      {"updater", {{"check"}, {"download"}, {"download_and_install"}, {"install"}}},
      {"webview", {{"set_webview_zoom"}}},
      {"window",
       {{"hide"}, {"set_badge_count"}, {"set_effects"}, {"set_focus"}, {"set_min_size"}, {"set_size"},
        {"set_theme"}, {"show"}, {"start_dragging"}, {"unminimize"}}},
  };
}

constexpr CommandList launcher_commands() {
  return {
      {"window", {{"hide"}}},
  };
}

constexpr CommandList meeting_prompt_commands() {
  return {
      {"window",
       {{"close"}, {"hide"}, {"set_always_on_top"}, {"set_focus"}, {"set_position"}, {"show"}, {"start_dragging"}}},
  };
}

constexpr CommandList recorder_pill_commands() {
  // The file commands have scope ids of their own, 13 to 15, so they can be narrowed or widened
  // without touching the main window's. They already differ: "write" has scope 14 here and 9
  // there, with different entries.
  return {
      {"window",
       {{"close"}, {"hide"}, {"set_always_on_top"}, {"set_focus"}, {"set_position"}, {"show"}, {"start_dragging"}}},
      {"fs", {{"mkdir", 13}, {"open", 14}, {"write", 14}, {"write_file", 14}, {"write_text_file", 15}}},
  };
}

constexpr CommandList reminder_commands() {
  // "open_url" has no scope id here, unlike the main window's, so the entry under id 1 is not
  // attached to this grant.
  return {
      {"window", {{"close"}}},
      {"opener", {{"open_url"}, {"reveal_item_in_dir"}}},
  };
}

// The double braces matter: a list of pairs that start with a string becomes a JSON object, here
// one with the single member "path".
nlohmann::json path_entry(std::string_view pattern) { return nlohmann::json{{"path", pattern}}; }
nlohmann::json url_entry(std::string_view pattern) { return nlohmann::json{{"url", pattern}}; }

CommandScope allow(std::initializer_list<nlohmann::json> entries) { return CommandScope{entries, {}}; }

std::map<std::uint64_t, CommandScope> command_scopes() {
  const CommandScope recordings_dir =
      allow({path_entry("$APPCACHE/recordings"), path_entry("$APPCACHE/recordings/*")});
  const CommandScope recordings_any = allow({path_entry("$APPCACHE/recordings/**")});
  const CommandScope recordings_entries =
      allow({path_entry("$APPCACHE/recordings/*"), path_entry("$APPCACHE/recordings/**")});
  // The keys are the numbers used in the command lists above. An id used there needs a row here,
  // as the static assertions below check only its range. Several ids share the same entries but
  // remain separate, so one command's scope can change alone.
  return {
      {1, allow({url_entry("x-apple.systempreferences:*")})},
      {2, allow({path_entry("$HOME"), path_entry("$HOME/**")})},
      {3, recordings_dir},
      {4, recordings_any},
      {5, recordings_entries},
      {6, recordings_entries},
      {7, recordings_entries},
      {8, recordings_dir},
      {9, recordings_any},
      {10, recordings_any},
      {11, recordings_any},
      {12, recordings_entries},
      {13, recordings_dir},
      {14, recordings_entries},
      {15, recordings_entries},
  };
}

// The five capabilities' window globs, in the order their grants stand in.
constexpr std::array<std::string_view, 5> kCapabilityGlobs = {
    kMainCapability, kLauncherCapability, kMeetingPromptCapability, kRecorderPillCapability, kReminderCapability};

// What a capability holds beyond the core set.
constexpr CommandList further_commands(std::size_t capability) {
  // The number is a position in kCapabilityGlobs. A capability added to that array needs its own
  // case here, or it falls to the default and receives the reminder list.
  switch (capability) {
    case 0: return main_commands();
    case 1: return launcher_commands();
    case 2: return meeting_prompt_commands();
    case 3: return recorder_pill_commands();
    default: return reminder_commands();
  }
}

// One grant in flat form. The views point at string literals, so they outlive the temporary lists
// the rows are made from.
struct GrantRow {
  std::string_view service;
  std::string_view command;
  std::size_t capability = 0;
  std::size_t order = 0;  // in table order
  std::optional<std::uint64_t> scope;
};

// The bytes of the command's name after "plugin:": the service, "|", the command.
constexpr std::size_t key_size(const GrantRow& row) { return row.service.size() + 1 + row.command.size(); }
// Bytes are compared as unsigned because std::string orders its characters that way, and the
// result must agree with the map's order. For "fs|open", i = 2 gives the "|" and i = 3 the "o".
constexpr unsigned char key_byte(const GrantRow& row, std::size_t i) {
  if (i < row.service.size()) return static_cast<unsigned char>(row.service[i]);
  if (i == row.service.size()) return '|';
  return static_cast<unsigned char>(row.command[i - row.service.size() - 1]);
}
constexpr int compare_keys(const GrantRow& a, const GrantRow& b) {
  for (std::size_t i = 0; i < std::min(key_size(a), key_size(b)); ++i)
    if (key_byte(a, i) != key_byte(b, i)) return key_byte(a, i) < key_byte(b, i) ? -1 : 1;
  // When one name is the start of the other, the shorter comes first: "event|emit" before
  // "event|emit_to".
  return key_size(a) == key_size(b) ? 0 : key_size(a) < key_size(b) ? -1 : 1;
}

// Every grant, by the command's name and within one name in table order.
constexpr std::vector<GrantRow> sorted_rows() {
  std::vector<GrantRow> rows;
  auto add = [&](const CommandList& list, std::size_t capability) {
    for (const ServiceCommands& service : list)
      for (const Command& command : service.commands)
        rows.push_back(GrantRow{service.service, command.name, capability, rows.size(), command.scope});
  };
  // Rows are numbered as they are added, so one name's grants follow the order of the
  // capabilities. "window|hide" ends up with four: main, launcher, meeting prompt and recorder
  // pill.
  for (std::size_t c = 0; c < kCapabilityGlobs.size(); ++c) {
    add(core_commands(), c);
    add(further_commands(c), c);
  }
  // std::sort may reorder equal elements, so the row number breaks ties and keeps each name's
  // grants in table order.
  std::sort(rows.begin(), rows.end(), [](const GrantRow& a, const GrantRow& b) {
    int order = compare_keys(a, b);
    return order != 0 ? order < 0 : a.order < b.order;
  });
  return rows;
}

// Serves as a template argument of GrantTable, which requires its members to stay public and of
// simple types.
struct TableSizes {
  std::size_t names = 0;  // distinct command names
  std::size_t text = 0;   // their services and commands, back to back
  std::size_t grants = 0;
  bool scopes_fit = true;  // every scope id is 1 to 255
};

constexpr TableSizes table_sizes() {
  auto rows = sorted_rows();
  TableSizes sizes{.grants = rows.size()};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A missing scope counts as 1 and passes. An explicit 0 is refused because GrantEntry uses 0
    // for no scope, and an id above 255 would be cut off in its one byte.
    if (rows[i].scope.value_or(1) == 0 || rows[i].scope.value_or(1) > 255) sizes.scopes_fit = false;
    // Rows are sorted, so equal names are neighbours and comparing with the previous row is enough
    // to count each name once.
    if (i > 0 && compare_keys(rows[i], rows[i - 1]) == 0) continue;
    ++sizes.names;
    sizes.text += rows[i].service.size() + rows[i].command.size();
  }
  return sizes;
}
// What the table's narrow fields must hold; every name is far shorter than 256 bytes.
static_assert(table_sizes().scopes_fit, "grant scope ids must be 1 to 255");
// Text offsets, first_grant and grant_count are 16-bit fields; beyond these limits the casts in
// make_grant_table() would silently drop the high bits.
static_assert(table_sizes().text <= UINT16_MAX && table_sizes().grants <= UINT16_MAX,
              "the grant table outgrew its offsets");

// One distinct name, with its grants as a run of grant_count entries starting at first_grant.
struct NameEntry {
  std::uint16_t text;  // where the service starts; the command follows it
  std::uint8_t service_size, command_size;
  std::uint16_t first_grant, grant_count;
};
struct GrantEntry {
  std::uint8_t capability;
  std::uint8_t scope;  // 0 for none
};

// Offsets rather than pointers: the table needs no relocation when the program is loaded.
template <TableSizes Sizes>
struct GrantTable {
  // Holds neither separators nor terminators, so a name can be read back only with the two sizes
  // in its NameEntry.
  std::array<char, Sizes.text> text;
  std::array<NameEntry, Sizes.names> names;
  std::array<GrantEntry, Sizes.grants> grants;
};

// Built with the program, sorted as the set's map orders its names: the map is filled in its own
// order, each name with all of its grants at once.
constexpr auto make_grant_table() {
  // The sizes have to be a constant before the table's type exists, so the rows are sorted once to
  // measure them and again below to fill the arrays.
  constexpr TableSizes sizes = table_sizes();
  GrantTable<sizes> table{};
  auto rows = sorted_rows();
  std::size_t text = 0, names = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const GrantRow& row = rows[i];
    table.grants[i] = GrantEntry{static_cast<std::uint8_t>(row.capability),
                                 static_cast<std::uint8_t>(row.scope.value_or(0))};
    // The first row never takes this branch, so names is at least 1 when names - 1 is used.
    if (i > 0 && compare_keys(row, rows[i - 1]) == 0) {
      ++table.names[names - 1].grant_count;
      continue;
    }
    // The count starts at 1 for this row and grows with each following row of the same name.
    // "app|bundle_type" comes first with text 0, sizes 3 and 11, and five grants from 0;
    // "app|identifier" then starts at text 14 and grant 5.
    table.names[names++] = NameEntry{static_cast<std::uint16_t>(text), static_cast<std::uint8_t>(row.service.size()),
                                     static_cast<std::uint8_t>(row.command.size()), static_cast<std::uint16_t>(i), 1};
    for (char c : row.service) table.text[text++] = c;
    for (char c : row.command) table.text[text++] = c;
  }
  return table;
}

// Being constexpr, it is computed while compiling: the vectors used on the way are gone, and only
// the three arrays remain in the program.
constexpr auto kGrantTable = make_grant_table();

}  // namespace

std::expected<CapabilitySet, std::string> build_capability_set() {
  std::vector<LabelGlob> globs;
  globs.reserve(kCapabilityGlobs.size());
  for (std::string_view pattern : kCapabilityGlobs) {
    // A glob that does not compile is the only error this function returns, and it comes before
    // any grant is made.
    auto glob = LabelGlob::compile(pattern);
    if (!glob) return std::unexpected(glob.error());
    globs.push_back(std::move(*glob));
  }

  CapabilitySet set;
  for (const NameEntry& name : kGrantTable.names) {
    std::string_view service(kGrantTable.text.data() + name.text, name.service_size);
    // The command follows its service directly in the text, so its start is the service's end.
    std::string_view command(service.data() + name.service_size, name.command_size);
    // Each grant starts with its defaults: local origin and no webview globs. These grants
    // therefore admit only local pages, and only by window label.
    std::vector<CommandGrant> grants(name.grant_count);
    for (std::size_t i = 0; i < grants.size(); ++i) {
      const GrantEntry& entry = kGrantTable.grants[name.first_grant + i];
      if (entry.scope != 0) grants[i].scope_id = entry.scope;
      // globs has the order of kCapabilityGlobs, so the stored number picks the right one; it is
      // copied because many grants share it.
      grants[i].windows.push_back(globs[entry.capability]);
    }
    // Names arrive in the map's own order, so the hint at the end is right each time and saves the
    // search. They are also distinct, so no insertion is dropped.
    set.allowed.emplace_hint(set.allowed.end(), base::cat(kPrefix, service, "|", command), std::move(grants));
  }

  set.command_scopes = command_scopes();
  // Keyed by service name rather than by id, so no command list refers to it.
  set.global_scopes.emplace(
      "opener", allow({url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"), url_entry("https://*")}));
  set.application_commands = false;
  // denied is left empty, so what a window may call follows from the grants alone.
  return set;
}

}  // namespace zorvi::context
