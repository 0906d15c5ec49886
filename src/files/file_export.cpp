/*
 * Keeps the table of running exports and carries out their chunk, finish and cancel steps on a
 * temporary file that a finish moves over the destination. A lookup hands out a shared pointer,
 * and the step then locks the export and asks the registry again whether the handle still maps to
 * it, since a release may have come in between. File work is done under the export's lock, while
 * the registry's mutex covers just the maps. A release only unlinks exports from the table; their
 * files are cleaned up afterwards, one by one.
 */
#include "files/file_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/crypto.h"
#include "base/file_replace.h"
#include "base/utf8.h"
#include "files/file_save.h"

namespace zorvi::files {

FileExport::~FileExport() { discard(); }

// Can be called repeatedly: the path is cleared after the removal, so the destructor finds nothing
// left to do after a cancel. The destination is not touched.
void FileExport::discard() {
  file = UniqueFd();
  if (!temporary_path.empty()) {
    std::error_code ignored;
    std::filesystem::remove(temporary_path, ignored);
    temporary_path.clear();
  }
}

std::expected<std::uint64_t, std::string> FileExportRegistry::generation(std::string_view label) {
  MarkedLock lock(mutex_, broken_);
  if (lock.broken()) return std::unexpected(std::string(message::kExportRegistryUnavailable));
  auto it = generations_.find(label);
  // A label that was never released reads as 0 and gets no map entry.
  return it == generations_.end() ? 0 : it->second;
}

std::expected<std::optional<std::string>, std::string> FileExportRegistry::add(std::string_view label,
                                                                               std::uint64_t generation,
                                                                               std::shared_ptr<FileExport> file_export) {
  std::string text = base::uuid_v4();
  auto handle = parse_uuid(text);
  MarkedLock lock(mutex_, broken_);
  if (lock.broken()) return std::unexpected(std::string(message::kExportRegistryUnavailable));
  auto it = generations_.find(label);
  // Example: a begin reads generation 0, the window reloads while the dialog is open and release
  // makes it 1, so 0 no longer matches and the result is an empty optional, not an error. This is
  // tested before the limit, so a released begin is not told that too many exports run.
  if ((it == generations_.end() ? 0 : it->second) != generation) return std::optional<std::string>();
  // The limit counts the exports of all labels together: with 8 registered, a ninth is refused
  // whichever window asks.
  if (entries_.size() >= kMaxFileExports) return std::unexpected(std::string(message::kTooManyExports));
  entries_.emplace(*handle, Entry{std::string(label), std::move(file_export)});
  return std::optional<std::string>(std::move(text));
}

std::expected<std::shared_ptr<FileExport>, std::string> FileExportRegistry::find(std::string_view handle_text,
                                                                                 std::string_view label) {
  auto handle = parse_uuid(handle_text);
  if (!handle) return std::unexpected(std::string(message::kInvalidExportHandle));
  MarkedLock lock(mutex_, broken_);
  if (lock.broken()) return std::unexpected(std::string(message::kExportRegistryUnavailable));
  auto it = entries_.find(*handle);
  // Another window's export reads as an ended one.
  if (it == entries_.end() || it->second.owner != label) return std::unexpected(std::string(message::kExportNotActive));
  // The shared pointer keeps the export alive even if it is unregistered right after this, so the
  // result proves nothing about later registration.
  return it->second.file_export;
}

std::expected<bool, std::string> FileExportRegistry::is_current(const UuidBytes& handle, const FileExport* file_export) {
  MarkedLock lock(mutex_, broken_);
  if (lock.broken()) return std::unexpected(std::string(message::kExportRegistryUnavailable));
  auto it = entries_.find(handle);
  return it != entries_.end() && it->second.file_export.get() == file_export;
}

// The test and the erase happen under one lock, so when a finish, a cancel and a release compete
// for an export, just one of them removes it.
std::expected<bool, std::string> FileExportRegistry::take(const UuidBytes& handle, const FileExport* file_export) {
  MarkedLock lock(mutex_, broken_);
  if (lock.broken()) return std::unexpected(std::string(message::kExportRegistryUnavailable));
  auto it = entries_.find(handle);
  if (it == entries_.end() || it->second.file_export.get() != file_export) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::shared_ptr<FileExport>> FileExportRegistry::release(std::string_view label) {
  // A broken mark does not stop a release.
  std::lock_guard lock(mutex_);
  auto it = generations_.find(label);
  if (it == generations_.end()) it = generations_.emplace(std::string(label), 0).first;
  // Moved on even when the label owns no export, because a begin may still be waiting in its
  // dialog. Starting from 0 makes the first release give 1, which differs from what an unknown
  // label reads.
  ++it->second;
  std::vector<std::shared_ptr<FileExport>> released;
  for (auto e = entries_.begin(); e != entries_.end();) {
    if (e->second.owner == label) {
      released.push_back(std::move(e->second.file_export));
      e = entries_.erase(e);
    } else {
      ++e;
    }
  }
  // The exports are handed back untouched: locking them here would take the registry's lock before
  // an export's, the reverse of append, and could deadlock.
  return released;
}

std::size_t FileExportRegistry::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

std::unexpected<std::string> fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// The registry still maps the handle to this export (or the failure to report).
ExportResult still_current(const std::expected<bool, std::string>& current) {
  if (!current) return std::unexpected(current.error());
  if (!*current) return fail(message::kExportNotActive);
  return {};
}

}  // namespace

ExportResult append_export_chunk(FileExportRegistry& registry, const UuidBytes& handle, FileExport& file_export,
                                 std::uint64_t offset, std::string_view chunk) {
  MarkedLock lock(file_export.lock, file_export.broken);
  if (lock.broken()) return fail(message::kExportUnavailable);
  if (auto current = still_current(registry.is_current(handle, &file_export)); !current) return current;
  // After chunks of 1000 and 500 bytes the next offset must be 1500; sending the second chunk
  // again with offset 1000 is refused and writes nothing.
  if (offset != file_export.bytes_written) return fail(message::kChunksOutOfOrder);
  if (!file_export.file) return fail(message::kExportNotActive);
  // A failed write may leave part of the chunk in the file, so bytes_written would no longer match
  // its contents. With the file closed, a retry at the same offset stops at the check above.
  if (!base::write_all(file_export.file.get(), chunk)) {
    // The export stays registered with its file closed; only a cancel or release ends it.
    file_export.file = UniqueFd();
    return fail(message::kCouldNotWrite);
  }
  file_export.bytes_written += chunk.size();
  return {};
}

std::expected<std::string, std::string> finish_export(FileExportRegistry& registry, const UuidBytes& handle,
                                                      FileExport& file_export) {
  MarkedLock lock(file_export.lock, file_export.broken);
  if (lock.broken()) return fail(message::kExportUnavailable);
  // The handle is given up before the commit, so a finish that fails below cannot be retried. The
  // temporary path stays set in that case, and the export's destructor deletes the file.
  if (auto taken = still_current(registry.take(handle, &file_export)); !taken) return std::unexpected(taken.error());
  UniqueFd file = std::move(file_export.file);
  if (!file) return fail(message::kExportNotActive);
  // One replacing move, no backup; the folder is synced so the new name survives a crash. The
  // temporary file took the mode of the file it replaces when the export began.
  base::TemporaryFile written{file.get(), file_export.temporary_path};
  if (auto committed = base::commit_temporary(written, file_export.destination); !committed)
    return fail(committed.error().step == base::ReplaceStep::Sync ? message::kCouldNotWrite : message::kCouldNotCommitSave);
  // Disarms the destructor, which would otherwise try to remove whatever bears the old temporary
  // name by then.
  file_export.temporary_path.clear();
  // Bytes that are not valid UTF-8 are replaced, so the text can differ from the real path.
  return base::utf8_lossy(file_export.destination.string());
}

ExportResult cancel_export(FileExportRegistry& registry, const UuidBytes& handle, FileExport& file_export) {
  MarkedLock lock(file_export.lock, file_export.broken);
  if (lock.broken()) return fail(message::kExportUnavailable);
  // Unregistering comes first; an append waiting for this lock then finds its handle gone and
  // reports the export as no longer active.
  if (auto taken = still_current(registry.take(handle, &file_export)); !taken) return taken;
  file_export.discard();
  return {};
}

void discard_released_export(FileExport& file_export) {
  // Waits for a chunk still being written. No registry check is needed, as release has already
  // removed the entry; a broken export is left to its destructor.
  std::lock_guard lock(file_export.lock);
  if (!file_export.broken) file_export.discard();
}

}  // namespace zorvi::files
