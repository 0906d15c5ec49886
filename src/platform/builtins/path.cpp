// The path service: path text helpers and the application's folders.
#include <filesystem>

#include "platform/builtins/builtin_call.h"
#include "platform/quoted_text.h"

namespace zorvi::platform {

namespace {

namespace fs = std::filesystem;

// Ends in a space because the quoted name is appended directly, not formatted into a placeholder.
constexpr std::string_view kUnknownDirectory = "unknown directory ";
constexpr std::string_view kNoPaths = "the folders are not available";

// Declares two variables, such as p_text and p, and returns from the handler when the read fails.
// It expands to several statements, so it can't be the body of an if without braces.
#define PATH_ARG(call, var)                               \
  ZORVI_BUILTIN_ARG(call, var##_text, std::string, "path"); \
  fs::path var(var##_text)

// Works on text alone, without touching the disk: ["a", "..", "b"] gives "b". An absolute piece
// discards what came before it, so on POSIX ["a", "/b"] gives "/b".
void join(BuiltinCall& call) {
  ZORVI_BUILTIN_ARG(call, pieces, std::vector<std::string>, "paths");
  fs::path out;
  for (const auto& piece : pieces) out /= piece;
  call.reply().resolve(out.lexically_normal().string());
}

// Like join, but starts from the process's working folder, so relative pieces are placed below it.
// Links are not followed.
void resolve(BuiltinCall& call) {
  ZORVI_BUILTIN_ARG(call, pieces, std::vector<std::string>, "paths");
  std::error_code ec;
  fs::path out = fs::current_path(ec);
  for (const auto& piece : pieces) out /= piece;
  call.reply().resolve(out.lexically_normal().string());
}

void normalize(BuiltinCall& call) {
  PATH_ARG(call, p);
  call.reply().resolve(p.lexically_normal().string());
}

// "/a/b" gives "/a", but "/a/b/" gives "/a/b", since the trailing slash counts as an empty last
// component. A bare name gives an empty string.
void dirname(BuiltinCall& call) {
  PATH_ARG(call, p);
  call.reply().resolve(p.parent_path().string());
}

void basename(BuiltinCall& call) {
  PATH_ARG(call, p);
  ZORVI_BUILTIN_OPTIONAL_ARG(call, ext, std::string, "ext");
  std::string name = p.filename().string();
  // Strips ext only if something is left: "a.txt" with ".txt" gives "a", while ".txt" with ".txt"
  // stays whole.
  if (ext && name.size() > ext->size() && name.ends_with(*ext)) name.resize(name.size() - ext->size());
  call.reply().resolve(name);
}

void extname(BuiltinCall& call) {
  PATH_ARG(call, p);
  auto ext = p.extension().string();
  // Drops the leading dot: "a.tar.gz" gives "gz". The empty case is kept apart because substr(1)
  // throws on an empty string.
  call.reply().resolve(ext.empty() ? ext : ext.substr(1));
}

void is_absolute(BuiltinCall& call) {
  PATH_ARG(call, p);
  call.reply().resolve(p.is_absolute());
}

void resolve_directory(BuiltinCall& call) {
  ZORVI_BUILTIN_ARG(call, dir, std::string, "directory");
  ZORVI_BUILTIN_OPTIONAL_ARG(call, below, std::string, "path");
  auto* paths = call.app.services().paths;
  if (!paths) return call.reply().reject(kNoPaths);
  // Starts out as the failure, so a name that matches no branch below is rejected without a final
  // else.
  std::expected<fs::path, std::string> base = std::unexpected(std::string(kUnknownDirectory) + quoted_excerpt(dir));
  // Both names lead to the same folder.
  if (dir == "AppData" || dir == "AppConfig") base = paths->app_data_dir();
  else if (dir == "AppLocalData") base = paths->app_local_data_dir();
  else if (dir == "AppCache") base = paths->app_cache_dir();
  else if (dir == "AppLog") base = paths->app_log_dir();
  else if (dir == "Home") base = paths->home_dir();
  else if (dir == "Resource") base = paths->resource_dir();
  else if (dir == "Temp") base = fs::temp_directory_path();
  if (!base) return call.reply().reject(base.error());
  // An empty path is skipped because appending it would add a trailing slash: "/home/a" would
  // become "/home/a/".
  fs::path out = below && !below->empty() ? *base / *below : *base;
  call.reply().resolve(out.lexically_normal().string());
}

#undef PATH_ARG

constexpr BuiltinEntry kCommands[] = {
    {"basename", basename},
    {"dirname", dirname},
    {"extname", extname},
    {"is_absolute", is_absolute},
    {"join", join},
    {"normalize", normalize},
    {"resolve", resolve},
    {"resolve_directory", resolve_directory},
};

}  // namespace

BuiltinService path_service() { return {"path", kCommands}; }

}  // namespace zorvi::platform
