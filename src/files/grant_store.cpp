/*
 * Turns folder grants into JSON and back, and decides whether a stored grant still names the
 * folder it was given for. Loading parses the file strictly, then checks each grant against the
 * disk and fills in its identity, which is never stored; current_grant_root and open_grant_root
 * later compare the folder they find with that identity. Saving encodes the store, writes a
 * temporary sibling and commits it over the store file. A file that cannot be read or parsed loads
 * as an empty store, while a save reports which step failed.
 */
#include "files/grant_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/file_replace.h"
#include "base/file_util.h"
#include "base/json.h"
#include "base/utf8.h"
#include "files/path_text.h"
#include "files/replace_with_backup.h"
#include "files/uuid_text.h"

namespace zorvi::files {

// The identity is left out, so a grant read back has none until keep_loaded_grant takes it from
// the disk.
platform::OrderedJson FileGrant::to_json() const {
  platform::OrderedJson out = platform::OrderedJson::object();
  out["id"] = id;
  out["path"] = path;
  out["displayName"] = display_name;
  out["write"] = write;
  out["createdAt"] = created_at;
  return out;
}

// Checks both directions: with /home/u/data protected, /home/u would expose it and /home/u/data/x
// lies inside it, so both overlap.
bool ProtectedFolders::overlaps(std::string_view canonical_path) const {
  for (const auto& p : paths)
    if (path_within(canonical_path, p) || path_within(p, canonical_path)) return true;
  return false;
}

// Drops names from the end until the rest exists. For /a/b/c with only /a on disk, `missing`
// collects c, then b, and the result is the canonical form of /a followed by /b/c.
std::string canonical_or_planned(const std::filesystem::path& folder) {
  std::string text = lexically_folded(std::filesystem::absolute(folder).string());
  std::vector<std::string> missing;
  while (true) {
    if (auto canon = base::canonical_existing(text)) {
      std::string out = *canon;
      // The deepest name was collected first, so the list is walked backwards.
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = join_path(out, *it);
      return out;
    }
    auto names = path_components(text);
    if (names.empty()) return text;
    missing.emplace_back(names.back());
    names.pop_back();
    text = join_components(names);
  }
}

// A path with no final name, or one whose name is not UTF-8, is shown as the whole path in lossy
// text, so the result can go into JSON.
std::string grant_display_name(std::string_view folder_path) {
  auto name = final_name(folder_path);
  if (!name.empty() && base::is_valid_utf8(name)) return std::string(name);
  return base::utf8_lossy(folder_path);
}

std::optional<std::string> current_grant_root(const FileGrant& grant, const ProtectedFolders& protected_folders) {
  struct stat own{};
  // lstat does not follow a final link, so a link now standing at the granted path is refused even
  // when it leads to the same folder.
  if (::lstat(grant.path.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return std::nullopt;
  auto canon = base::canonical_existing(grant.path);
  if (!canon) return std::nullopt;
  struct stat st{};
  // This stat describes the canonical path, the one handed back; a new folder under the old name
  // differs in identity and ends the grant here.
  if (::stat(canon->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || identity_of(st) != grant.identity) return std::nullopt;
  if (protected_folders.overlaps(*canon)) return std::nullopt;
  return std::move(*canon);
}

// Fails with an errno value, ESTALE when another folder now stands at the path. The check runs on
// the open descriptor, so a later rename cannot change which folder the caller works in.
std::expected<UniqueFd, int> open_grant_root(const FileGrant& grant, const std::string& canonical_root) {
  int fd = ::open(canonical_root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd root(fd);
  struct stat st{};
  if (::fstat(root.get(), &st) != 0) return std::unexpected(errno);
  if (identity_of(st) != grant.identity) return std::unexpected(ESTALE);
  return root;
}

namespace {

// Unknown keys are skipped. A missing "write" leaves the grant read-only; the other four keys are
// required.
std::optional<FileGrant> read_grant(const base::OrderedJson& v) {
  if (!v.is_object()) return std::nullopt;
  FileGrant g;
  bool id = false, path = false, name = false, created = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "id") {
      if (!value.is_string()) return std::nullopt;
      g.id = value.get<std::string>();
      id = true;
    } else if (key == "path") {
      if (!value.is_string()) return std::nullopt;
      g.path = value.get<std::string>();
      path = true;
    } else if (key == "displayName") {
      if (!value.is_string()) return std::nullopt;
      g.display_name = value.get<std::string>();
      name = true;
    } else if (key == "write") {
      if (!value.is_boolean()) return std::nullopt;
      g.write = value.get<bool>();
    } else if (key == "createdAt") {
      if (!base::read_count(value, g.created_at)) return std::nullopt;
      created = true;
    }
  }
  if (!id || !path || !name || !created) return std::nullopt;
  return g;
}

}  // namespace

// One malformed grant rejects the whole text. A missing "version" counts as 1 and missing "grants"
// as an empty list.
std::optional<GrantStore> parse_grant_store(std::string_view text) {
  auto parsed = base::parse_strict(text, /*refuse_duplicate_keys=*/true);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  GrantStore store;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "version") {
      std::uint64_t v = 0;
      // The range is checked before narrowing: 4294967297 would otherwise be cut to 1 and pass for
      // the supported version.
      if (!base::read_count(value, v) || v > 0xFFFFFFFFu) return std::nullopt;
      store.version = static_cast<std::uint32_t>(v);
    } else if (key == "grants") {
      if (!value.is_array()) return std::nullopt;
      for (const auto& element : value) {
        auto grant = read_grant(element);
        if (!grant) return std::nullopt;
        store.grants.push_back(std::move(*grant));
      }
    }
  }
  return store;
}

std::expected<std::string, std::string> encode_grant_store(const GrantStore& store) {
  base::OrderedJson grants = base::OrderedJson::array();
  for (const auto& g : store.grants) grants.push_back(g.to_json());
  base::OrderedJson out = base::OrderedJson::object();
  out["version"] = store.version;
  out["grants"] = std::move(grants);
  return base::to_pretty_checked(out);
}

namespace {

// Keeps a stored grant when its folder still stands, rewriting its path and name; the id and
// the folder each count once, the first grant winning.
bool keep_loaded_grant(std::set<UuidBytes>& ids, std::set<std::string>& folders, FileGrant& grant,
                       const ProtectedFolders& protected_folders) {
  auto uuid = parse_uuid(grant.id);
  if (!uuid) return false;
  // A relative path would resolve against the process's working directory.
  if (grant.path.empty() || grant.path.front() != '/') return false;
  auto canon = base::canonical_existing(grant.path);
  if (!canon) return false;
  struct stat st{};
  if (::stat(canon->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The id is claimed by every grant whose folder stands, even one dropped below: a later entry
  // with the same id never takes its place.
  if (!ids.insert(*uuid).second) return false;
  // A granted folder whose own name has become a link no longer is the granted folder.
  struct stat own{};
  if (::lstat(grant.path.c_str(), &own) != 0 || S_ISLNK(own.st_mode)) return false;
  if (protected_folders.overlaps(*canon)) return false;
  // Two stored paths that resolve to one folder collapse into the first. This insert comes last,
  // so a grant dropped by an earlier check does not claim the folder.
  if (!folders.insert(*canon).second) return false;
  // The name is derived before the next line moves the canonical path away.
  grant.display_name = grant_display_name(*canon);
  grant.path = std::move(*canon);
  // From here on the grant is bound to the folder found during this load.
  grant.identity = identity_of(st);
  return true;
}

}  // namespace

GrantStore load_grant_store(const std::filesystem::path& store_file, const ProtectedFolders& protected_folders) {
  GrantStore empty;
  auto text = base::read_file(store_file);
  if (!text) return empty;
  auto store = parse_grant_store(*text);
  // Any version but 1 loads as an empty store rather than being read by the wrong rules.
  if (!store || store->version != 1) return empty;
  std::set<UuidBytes> ids;
  std::set<std::string> folders;
  GrantStore kept;
  for (auto& grant : store->grants) {
    if (keep_loaded_grant(ids, folders, grant, protected_folders)) kept.grants.push_back(std::move(grant));
  }
  // The limit applies after the filtering, so dropped entries use up no places: of 130 entries
  // with 5 dropped, all 125 others stay.
  if (kept.grants.size() > kMaxGrants) kept.grants.resize(kMaxGrants);
  return kept;
}

FileResult<void> save_grant_store(const std::filesystem::path& store_file, const GrantStore& store) {
  auto fail = [](std::string_view m) { return file_error(code::kFileIoError, m); };
  if (!store_file.has_parent_path() || store_file.filename().empty()) return fail(message::kStoreNoParent);
  auto parent = store_file.parent_path();
  if (!base::ensure_directories(parent)) return fail(message::kStorePrepare);
  // Encoding comes before the temporary file is created, so a failure here leaves nothing to
  // remove.
  auto encoded = encode_grant_store(store);
  if (!encoded) return fail(message::kStoreEncode);

  // The store names the user's folders: readable by the user alone.
  const base::ReplaceOptions options{.new_file_mode = 0600, .keep_mode = false, .purpose = "app-file-grants"};
  auto temp = base::create_temporary(store_file, options);
  if (!temp) return fail(message::kStoreCreate);
  // Owns the descriptor from here, so each return below closes it; the file itself must be
  // unlinked separately by `discard`.
  UniqueFd file(temp->fd);
  auto discard = [&] { ::unlink(temp->path.c_str()); };
  if (!base::write_all(file.get(), *encoded)) {
    discard();
    return fail(message::kStorePersist);
  }
  if (auto committed = base::commit_temporary(*temp, store_file, options, backup_move()); !committed) {
    discard();
    // A failed sync is reported like a failed write, as data that did not reach the disk; other
    // commit failures get the commit sentence.
    return fail(committed.error().step == base::ReplaceStep::Sync ? message::kStorePersist : message::kStoreCommit);
  }
  return {};
}

}  // namespace zorvi::files
