// The file-system service, inside the scopes of the admitting grants and the user's picks.
#include <filesystem>
#include <system_error>

#include "base/file_util.h"
#include "base/strcat.h"
#include "platform/builtins/builtin_call.h"
#include "platform/builtins/scoped_paths.h"
#include "platform/quoted_text.h"

namespace zorvi::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotAllowedPath = "forbidden path: {}";

// Reads the path argument `key` and checks it; false when the call has been answered.
bool read_allowed_path(BuiltinCall& call, std::string_view key, std::string& path) {
  auto read = read_argument<std::string>(call.request, call.command(), key);
  if (!read) {
    call.reply().reject(read.error());
    return false;
  }
  // A path passes through the scopes of the admitting grants or the user's picks, so path_allowed
  // gets both. The check is handed over as a callback because it must apply to where a link leads,
  // not only to the text the page sent.
  auto scopes = call_scopes(call);
  const auto* picked = &call.picked;
  bool ok = allowed_where_it_leads(*read, scope_variables(call.app),
                                   [&](std::string_view p, const context::ScopeVariables& vars) {
                                     return context::path_allowed(scopes, p, vars, picked);
                                   });
  if (!ok) {
    call.reply().reject(base::fmt(kNotAllowedPath, quoted_excerpt(*read)));
    return false;
  }
  // Set only on success; a handler that gets false must return at once, since the call has been
  // answered.
  path = std::move(*read);
  return true;
}

// Answers null when ec is clear, otherwise the system's message for it.
void answer_ec(ReplyHandle& reply, const std::error_code& ec) {
  if (ec) reply.reject(ec.message());
  else reply.resolve(nullptr);
}

void read_text_file(BuiltinCall& call) {
  std::string p;
  if (!read_allowed_path(call, "path", p)) return;
  auto bytes = base::read_file(p);
  if (!bytes) return call.reply().reject(bytes.error());
  // Same bytes as read_file below, but answered as a string instead of through resolve_bytes.
  call.reply().resolve(std::string(bytes->begin(), bytes->end()));
}

void read_file(BuiltinCall& call) {
  std::string p;
  if (!read_allowed_path(call, "path", p)) return;
  auto bytes = base::read_file(p);
  if (!bytes) return call.reply().reject(bytes.error());
  call.reply().resolve_bytes(Bytes(bytes->begin(), bytes->end()));
}

// Serves both write_file and write_text_file, as data arrives as a string in either case.
void write_file(BuiltinCall& call) {
  std::string p;
  if (!read_allowed_path(call, "path", p)) return;
  ZORVI_BUILTIN_ARG(call, data, std::string, "data");
  answer_status(call.reply(), base::atomic_replace(p, data));
}

void read_dir(BuiltinCall& call) {
  std::string p;
  if (!read_allowed_path(call, "path", p)) return;
  std::error_code ec;
  OrderedJson out = OrderedJson::array();
  // The error_code forms do not throw. A failure to open or advance ends the loop and is rejected
  // below, so a partial list is never answered.
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec: an entry whose type can't be read, say one deleted meanwhile, is listed
    // with false flags instead of ending the listing. The first two tests follow links, so a link
    // to a folder has both isDirectory and isSymlink true.
    std::error_code type_ec;
    out.push_back(OrderedJson{{"name", it->path().filename().string()},
                              {"isDirectory", it->is_directory(type_ec)},
                              {"isFile", it->is_regular_file(type_ec)},
                              {"isSymlink", it->is_symlink(type_ec)}});
  }
  if (ec) return call.reply().reject(ec.message());
  call.reply().resolve(out);
}

void mkdir(BuiltinCall& call) {
  std::string p;
  if (!read_allowed_path(call, "path", p)) return;
  ZORVI_BUILTIN_OPTIONAL_ARG(call, recursive, bool, "recursive");
  std::error_code ec;
  // The recursive form also creates missing parents; the plain one fails without them. A folder
  // that already exists is no error in either form.
  if (recursive.value_or(false)) fs::create_directories(p, ec);
  else fs::create_directory(p, ec);
  answer_ec(call.reply(), ec);
}

void remove(BuiltinCall& call) {
  std::string p;
  if (!read_allowed_path(call, "path", p)) return;
  ZORVI_BUILTIN_OPTIONAL_ARG(call, recursive, bool, "recursive");
  std::error_code ec;
  // The plain form refuses a folder that is not empty. Removing a path that doesn't exist sets no
  // error, so it answers null. A link is removed itself, not its target.
  if (recursive.value_or(false)) fs::remove_all(p, ec);
  else fs::remove(p, ec);
  answer_ec(call.reply(), ec);
}

void rename(BuiltinCall& call) {
  std::string from, to;
  // Both ends must be allowed, since a rename takes a file from one place and puts it in another.
  // Each check answers its own failure, hence the separate returns.
  if (!read_allowed_path(call, "oldPath", from)) return;
  if (!read_allowed_path(call, "newPath", to)) return;
  std::error_code ec;
  fs::rename(from, to, ec);
  answer_ec(call.reply(), ec);
}

void stat(BuiltinCall& call) {
  std::string p;
  if (!read_allowed_path(call, "path", p)) return;
  std::error_code ec;
  // Follows links, so isFile, isDirectory and size describe the target.
  auto st = fs::status(p, ec);
  if (ec) return call.reply().reject(ec.message());
  // Folders and other non-regular files report size 0.
  std::uintmax_t size = fs::is_regular_file(st) ? fs::file_size(p, ec) : 0;
  // On failure file_size returns the largest uintmax_t value; 0 is reported in its place.
  if (ec) size = 0;
  // A separate code for the look at the link itself; if that fails, isSymlink is simply false.
  std::error_code link_ec;
  call.reply().resolve(OrderedJson{{"isFile", fs::is_regular_file(st)},
                                   {"isDirectory", fs::is_directory(st)},
                                   {"isSymlink", fs::is_symlink(fs::symlink_status(p, link_ec))},
                                   {"size", size}});
}

// write_file and write_text_file share one handler, so a change to it affects both commands.
constexpr BuiltinEntry kCommands[] = {
    {"mkdir", mkdir},
    {"read_dir", read_dir},
    {"read_file", read_file},
    {"read_text_file", read_text_file},
    {"remove", remove},
    {"rename", rename},
    {"stat", stat},
    {"write_file", write_file},
    {"write_text_file", write_file},
};

}  // namespace

BuiltinService fs_service() { return {"fs", kCommands}; }

}  // namespace zorvi::platform
