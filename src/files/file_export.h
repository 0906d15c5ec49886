#pragma once
// The file export channel's registry: exports in progress by handle, each owned by the webview
// that began it, and a generation per label that a release moves on, so that a begin whose
// dialog was open across a reload gives up. Lock order: an export's lock, then the registry's.
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/beneath.h"
#include "files/uuid_text.h"

namespace zorvi::files {

namespace message {
inline constexpr std::string_view kTooManyExports = "Too many file exports are already running.";
inline constexpr std::string_view kExportRegistryUnavailable = "The file export registry is unavailable.";
inline constexpr std::string_view kExportUnavailable = "The file export is unavailable.";
inline constexpr std::string_view kMissingExportHandle = "Missing file export handle.";
inline constexpr std::string_view kInvalidExportOffset = "Invalid file export offset.";
inline constexpr std::string_view kChunkNotRaw = "The file chunk must be raw bytes of at most 1 MiB.";
inline constexpr std::string_view kInvalidExportHandle = "Invalid file export handle.";
inline constexpr std::string_view kExportNotActive = "The file export is no longer active.";
inline constexpr std::string_view kChunksOutOfOrder = "The file chunks arrived out of order.";
inline constexpr std::string_view kCouldNotCancelExport = "Couldn't cancel the file export.";
}  // namespace message

inline constexpr std::size_t kMaxFileExports = 8;
inline constexpr std::size_t kMaxExportChunkBytes = 1'048'576;

using ExportResult = std::expected<void, std::string>;

// A lock that is marked broken when the operation holding it ends by an exception.
class MarkedLock {
 public:
  MarkedLock(std::mutex& mutex, bool& broken) : lock_(mutex), broken_(broken), unwinding_(std::uncaught_exceptions()) {}
  ~MarkedLock() {
    if (std::uncaught_exceptions() > unwinding_) broken_ = true;
  }
  MarkedLock(const MarkedLock&) = delete;
  MarkedLock& operator=(const MarkedLock&) = delete;
  bool broken() const { return broken_; }

 private:
  std::unique_lock<std::mutex> lock_;
  bool& broken_;
  int unwinding_;
};

// One export in progress. The last holder to let go closes the file and deletes the temporary
// file, unless a finish has made it the destination.
struct FileExport {
  FileExport(UniqueFd f, std::filesystem::path dest, std::filesystem::path temp)
      : file(std::move(f)), destination(std::move(dest)), temporary_path(std::move(temp)) {}
  ~FileExport();
  FileExport(const FileExport&) = delete;
  FileExport& operator=(const FileExport&) = delete;

  // Closes the file if open and deletes the temporary file, errors ignored.
  void discard();

  std::mutex lock;
  bool broken = false;           // under `lock`
  UniqueFd file;                 // none once closed
  std::filesystem::path destination;
  std::filesystem::path temporary_path;  // empty once committed or deleted
  std::uint64_t bytes_written = 0;
};

class FileExportRegistry {
 public:
  // The label's generation before its dialog opens.
  std::expected<std::uint64_t, std::string> generation(std::string_view label);
  // Registers a new export under a fresh handle: the handle text; none when the label was
  // released since `generation`; the failure when the registry is broken or full. The export
  // is dropped (its temporary file deleted) unless registered.
  std::expected<std::optional<std::string>, std::string> add(std::string_view label, std::uint64_t generation,
                                                             std::shared_ptr<FileExport> file_export);
  // The export of a handle text that `label` owns.
  std::expected<std::shared_ptr<FileExport>, std::string> find(std::string_view handle, std::string_view label);
  // Whether the handle still maps to this very export; `take` also removes it when it does.
  std::expected<bool, std::string> is_current(const UuidBytes& handle, const FileExport* file_export);
  std::expected<bool, std::string> take(const UuidBytes& handle, const FileExport* file_export);
  // Moves the label's generation on and hands back its exports, removed; never fails.
  std::vector<std::shared_ptr<FileExport>> release(std::string_view label);

  std::size_t size();

 private:
  struct Entry {
    std::string owner;
    std::shared_ptr<FileExport> file_export;
  };
  std::mutex mutex_;
  bool broken_ = false;
  std::map<UuidBytes, Entry> entries_;
  std::map<std::string, std::uint64_t, std::less<>> generations_;
};

// The blocking steps of the channel, each under the export's own lock.
// Writes one chunk at `offset`, which must equal the bytes written so far.
ExportResult append_export_chunk(FileExportRegistry& registry, const UuidBytes& handle, FileExport& file_export,
                                 std::uint64_t offset, std::string_view chunk);
// Ends the handle, then flushes, closes and moves the file over its destination: the path text.
std::expected<std::string, std::string> finish_export(FileExportRegistry& registry, const UuidBytes& handle,
                                                      FileExport& file_export);
ExportResult cancel_export(FileExportRegistry& registry, const UuidBytes& handle, FileExport& file_export);
// The clean-up of a released export.
void discard_released_export(FileExport& file_export);

}  // namespace zorvi::files
