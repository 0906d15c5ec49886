/*
 * Deletes items by moving them into a token folder of their own under the trash folder, and moves
 * them back on request. files_delete does the checks and then calls move_to_restorable_trash,
 * which places the item and writes a manifest beside it. run_undo_command leads to
 * restore_from_trash, which finds that manifest by token, checks it and authorizes the original
 * path anew. The manifest on disk is what links the two halves: no state is kept in memory between
 * a delete and its undo.
 */
#include "files/restorable_trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/crypto.h"
#include "base/file_replace.h"
#include "base/file_util.h"
#include "base/json.h"
#include "base/utf8.h"
#include "files/file_write.h"
#include "files/path_text.h"
#include "files/replace_with_backup.h"
#include "files/uuid_text.h"

namespace zorvi::files {

namespace {

// The order matters: parse_trash_manifest reads values by these positions, and also accepts a
// plain array laid out this way.
constexpr std::array kManifestKeys{std::string_view("version"), std::string_view("token"),
                                   std::string_view("originalPath"), std::string_view("trashedPath"),
                                   std::string_view("createdAt")};

std::string uuid_text(const UuidBytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping. Each byte becomes two
    // lower-case digits, so 0xA3 is written "a3".
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

// Answers nullopt for fractions, negative numbers, non-numbers and values above `max`. A zero held
// as a signed integer is still taken as 0.
std::optional<std::uint64_t> unsigned_value(const base::OrderedJson& value, std::uint64_t max) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= max) return v;
  } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
    return 0;
  }
  return std::nullopt;
}

std::uint64_t unix_millis(base::SystemTime time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when made
  // unsigned; it is recorded as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

UniqueFd open_folder(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool has_any_entry(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;  // not listable: the check is skipped
  // On success the listing owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return false;
  }
  bool any = false;
  while (auto* entry = ::readdir(listing)) {
    std::string_view child = entry->d_name;
    if (child != "." && child != "..") {
      any = true;
      break;
    }
  }
  ::closedir(listing);
  return any;
}

// Compares names, not bytes, so "/a//b/" and "/a/b" are the same.
bool same_components(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

}  // namespace

// Answers nullopt when the JSON writer refuses the values; the caller then has to undo its move.
std::optional<std::string> encode_trash_manifest(const TrashManifest& manifest) {
  base::OrderedJson json = base::OrderedJson::object();
  json["version"] = manifest.version;
  json["token"] = manifest.token;
  json["originalPath"] = manifest.original_path;
  json["trashedPath"] = manifest.trashed_path;
  json["createdAt"] = manifest.created_at;
  auto text = base::to_pretty_checked(json);
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return std::move(*text);
}

std::optional<TrashManifest> parse_trash_manifest(std::string_view text) {
  auto json = base::parse_strict(text, true);
  if (!json) return std::nullopt;
  std::array<const base::OrderedJson*, 5> values{};
  if (json->is_object()) {
    for (std::size_t i = 0; i < kManifestKeys.size(); ++i) {
      // All five keys must be present. Keys beyond these are not looked at.
      auto it = json->find(std::string(kManifestKeys[i]));
      if (it == json->end()) return std::nullopt;
      values[i] = &*it;
    }
  } else if (json->is_array() && json->size() == kManifestKeys.size()) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = &(*json)[i];
  } else {
    return std::nullopt;
  }
  TrashManifest out;
  auto version = unsigned_value(*values[0], std::numeric_limits<std::uint32_t>::max());
  auto created = unsigned_value(*values[4], std::numeric_limits<std::uint64_t>::max());
  // Types are checked before any get<std::string>() below, which would otherwise throw on a value
  // that is not a string.
  if (!version || !created || !values[1]->is_string() || !values[2]->is_string() || !values[3]->is_string())
    return std::nullopt;
  out.version = *version;
  out.token = values[1]->get<std::string>();
  out.original_path = values[2]->get<std::string>();
  out.trashed_path = values[3]->get<std::string>();
  out.created_at = *created;
  return out;
}

// On success the item lies in its token folder with a manifest, and the token is returned. The
// manifest comes last, so a token folder without one belongs to a delete that did not finish, and
// restore_from_trash answers "not found" for it. `steps` and `clock` in `trash` must be set, as
// both are used unchecked.
FileResult<std::string> move_to_restorable_trash(const TrashContext& trash, const AuthorizedPath& item) {
  const auto& rename = trash.steps->rename;
  std::string token = base::uuid_v4();
  std::string token_dir = (trash.trash_dir / token).string();
  // mkdir fails on a name that exists, so the token folder is new and the item cannot meet an
  // older one in it.
  if (!base::ensure_directories(trash.trash_dir) || ::mkdir(token_dir.c_str(), 0700) != 0)
    return file_error(code::kFileIoError, message::kTrashPrepare);
  UniqueFd token_fd = open_folder(token_dir);
  if (!token_fd) return file_error(code::kFileIoError, message::kTrashPrepare);

  std::string name(final_name(item.path));
  if (name.empty()) return file_error(code::kInvalidPath, message::kItemNoParent);
  // An item of the manifest's own name would be overwritten by its manifest.
  if (name == kManifestFileName) name += kManifestClashSuffix;
  std::string trashed_path = join_path(token_dir, name);

  auto parent = item.open_parent();
  if (!parent || parent->name.empty()) return file_error(code::kFileIoError, message::kTrashStage);
  int dir = parent->directory.get();
  // Taken away from its name at once, before a copy to another file system could start.
  std::string staging = temporary_sibling_name("zorvi-trash");
  // This rename stays within one folder, so it needs no copy. From here on each failure below
  // tries to give the item its old name back.
  if (rename(dir, parent->name.c_str(), dir, staging.c_str()) != 0)
    return file_error(code::kFileIoError, message::kTrashStage);

  // A failed relocation leaves the source at the staging name, so a rename within the folder is
  // enough to put it back. Only then is the token folder removed, along with anything still in it.
  if (!relocate_path(dir, staging, token_fd.get(), name, *trash.steps)) {
    (void)rename(dir, staging.c_str(), dir, parent->name.c_str());
    token_fd = UniqueFd();
    UniqueFd trash_fd = open_folder(trash.trash_dir.string());
    if (trash_fd) remove_item_tree(trash_fd.get(), token);
    return file_error(code::kFileIoError, message::kTrashMove);
  }

  // Records the item's own path, not the staging name, while the trashed path carries the name
  // actually used in the token folder, clash suffix included.
  TrashManifest manifest{1, token, item.path, trashed_path, unix_millis(trash.clock->now())};
  auto encoded = encode_trash_manifest(manifest);
  // The staging name is gone by now, so the way back is a relocation from the token folder
  // straight to the original name.
  if (!encoded) {
    (void)relocate_path(token_fd.get(), name, dir, parent->name, *trash.steps);
    return file_error(code::kFileIoError, message::kManifestEncode);
  }
  UniqueFd file(::openat(token_fd.get(), std::string(kManifestFileName).c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file || !base::write_all(file.get(), *encoded)) {
    (void)relocate_path(token_fd.get(), name, dir, parent->name, *trash.steps);
    return file_error(code::kFileIoError, message::kManifestWrite);
  }
  return token;
}

FileResult<FileJson> restore_from_trash(const TrashContext& trash, const std::vector<FileGrant>& grants,
                                        std::string_view token, const ProtectedFolders& protected_folders) {
  auto uuid = parse_uuid(token);
  if (!uuid) return file_error(code::kInvalidUndoToken, message::kUndoTokenInvalid);
  // The folder name is rebuilt from the parsed bytes, so it holds only hex digits and dashes; the
  // caller's text, with any "/" or "..", does not become part of a path.
  std::string folder_name = uuid_text(*uuid);
  std::string token_dir = (trash.trash_dir / folder_name).string();

  UniqueFd token_fd = open_folder(token_dir);
  auto text = token_fd ? base::read_file(std::filesystem::path(token_dir) / kManifestFileName)
                       : std::expected<std::string, std::string>(std::unexpected(std::string()));
  // A missing token folder and a missing or unreadable manifest get the same answer.
  if (!text) return file_error(code::kUndoNotFound, message::kUndoNotFound);
  auto manifest = parse_trash_manifest(*text);
  if (!manifest) return file_error(code::kUndoCorrupt, message::kUndoCorrupt);

  // Only the token folder plus one plain name: a record may never lead the restore elsewhere.
  auto trashed = path_components(manifest->trashed_path);
  auto folder = path_components(token_dir);
  std::string item_name = trashed.empty() ? std::string() : std::string(trashed.back());
  // For a token folder "/data/trash/T", the path "/data/trash/T/a.txt" passes with 4 names against
  // 3. "/data/trash/T/.." has 4 as well, because path_components keeps "..", hence the separate
  // test. The leading "/" is tested because splitting drops it and a relative text would look the
  // same.
  bool inside = !manifest->trashed_path.empty() && manifest->trashed_path.front() == '/' &&
                trashed.size() == folder.size() + 1 && std::equal(folder.begin(), folder.end(), trashed.begin()) &&
                item_name != ".." && item_name != std::string(kManifestFileName);
  if (manifest->version != 1 || manifest->token != token || !inside)
    return file_error(code::kUndoCorrupt, message::kUndoInvalid);

  // The grants passed in now decide, not those at the time of the delete: if the original place is
  // no longer writable under them, the restore is refused and the item stays in the trash.
  auto former = authorize_path(grants, manifest->original_path, Access::Write, ResolveMode::Leaf, protected_folders);
  if (!former) return std::unexpected(std::move(former.error()));
  // The path is returned as JSON text, so this is settled before anything moves.
  if (!base::is_valid_utf8(former->path)) return file_error(code::kInvalidPath, message::kPathNotText);
  auto parent = former->open_parent();
  if (!parent || parent->name.empty()) return file_error(code::kFileIoError, message::kCouldNotRestore);
  struct stat st{};
  // Links are not followed, so even a dangling link at the original name counts as occupied.
  if (::fstatat(parent->directory.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return file_error(code::kAlreadyExists, message::kOriginalOccupied);

  auto moved = relocate_path(token_fd.get(), item_name, parent->directory.get(), parent->name, *trash.steps);
  if (!moved) {
    // Something may have appeared at the name since the check above; the rename refuses to replace
    // it, and the answer is the same as for the check.
    if (moved.error() == EEXIST) return file_error(code::kAlreadyExists, message::kOriginalOccupied);
    return file_error(code::kFileIoError, message::kCouldNotRestore);
  }
  token_fd = UniqueFd();
  // Manifest and token folder go only after the item is back, so after a failed move the same
  // token can be tried again.
  if (UniqueFd trash_fd = open_folder(trash.trash_dir.string())) remove_item_tree(trash_fd.get(), folder_name);

  FileJson out = FileJson::object();
  out["restoredTo"] = former->path;
  return out;
}

FileResult<FileJson> files_delete(const TrashContext& trash, const std::vector<FileGrant>& grants, DeleteInput input,
                                  const ProtectedFolders& protected_folders) {
  // Leaf: a link at the path goes to the trash itself, not what it leads to.
  auto authorized = authorize_path(grants, input.path, Access::Write, ResolveMode::Leaf, protected_folders);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // The authorized path is canonical, so the grant's folder is resolved too before the two are
  // compared; a grant path that leads through a link would otherwise not match.
  auto root = base::canonical_existing(authorized->grant->path);
  if (!root) return file_error(code::kGrantUnavailable, message::kGrantUnavailable);
  if (same_components(authorized->path, *root)) return file_error(code::kRootMutationDenied, message::kRootNotDeletable);
  if (!base::is_valid_utf8(authorized->path)) return file_error(code::kInvalidPath, message::kPathNotText);

  auto parent = authorized->open_parent();
  struct stat st{};
  if (!parent || parent->name.empty() ||
      ::fstatat(parent->directory.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return file_error(code::kNotFound, message::kPathMissing);
  // An empty folder can go without `recursive`. A link to a folder is not a folder here, since
  // fstatat did not follow it.
  if (S_ISDIR(st.st_mode) && !input.recursive && has_any_entry(parent->directory.get(), parent->name))
    return file_error(code::kDirectoryNotEmpty, message::kDirectoryNotEmpty);
  // Covers grants further down: with "/w" and "/w/a/b" both granted, deleting "/w/a" would pass
  // the root check above but take the second grant's folder with it.
  if (holds_granted_root(grants, *authorized, protected_folders))
    return file_error(code::kRootMutationDenied, message::kHoldsGrantedFolder);

  auto token = move_to_restorable_trash(trash, *authorized);
  if (!token) return std::unexpected(std::move(token.error()));
  FileJson out = FileJson::object();
  out["path"] = authorized->path;
  out["undoToken"] = std::move(*token);
  return out;
}

FileResult<FileJson> run_undo_command(const TrashContext& trash, const std::vector<FileGrant>& grants,
                                      FileResult<UndoInput> input, const ProtectedFolders& protected_folders) {
  // The input arrives as a result, so a request that failed to parse is answered with its own
  // error before the trash is touched.
  if (!input) return std::unexpected(std::move(input.error()));
  return restore_from_trash(trash, grants, input->undo_token, protected_folders);
}

}  // namespace zorvi::files
