/*
 * Runs the steps of saving an exported file: begin asks for a destination, creates a temporary
 * file and registers it under a handle, append writes chunks at given offsets, and finish or
 * cancel ends the export. The later steps look the export up by handle and webview label, then
 * hand the file work to the blocking pool through run_export_job. Begin has to come first, as it
 * yields the handle the others need. Failures come back as an error sentence.
 */
#include "files/export_commands.h"

#include <algorithm>

#include "base/co.h"
#include "files/transfer_upload.h"

namespace zorvi::files {

namespace {

std::unexpected<std::string> fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// Tab and 0x20 to 0x7E pass. A byte such as 0xC3 is refused whether char is signed (-61, below
// 0x20) or unsigned (195, above 0x7E). Empty text passes and is left to the parsers.
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Runs one export step on the blocking pool; a job that ends without a result is `lost`.
template <class F>
base::Awaitable<ExportCommandResult> run_export_job(F job, std::string_view lost) {
  auto op = base::run_blocking(std::move(job));
  try {
    co_return co_await std::move(op);
  } catch (...) {
    // An error the job returns passes through unchanged; only an exception ends up here. `lost` is
    // a view held across the suspension, so its text must outlive the job, as the message
    // constants do.
    co_return fail(lost);
  }
}

}  // namespace

base::Awaitable<ExportCommandResult> begin_export_command(std::shared_ptr<FileExportRegistry> registry, std::string label,
                                                  SavePicker pick, std::string suggested) {
  // Read before the dialog opens and handed to add() afterwards, so that a label released in
  // between does not gain an export begun for its earlier generation.
  auto generation = registry->generation(label);
  if (!generation) co_return std::unexpected(std::move(generation.error()));
  // No lock is held while the dialog is open.
  auto ask = pick(std::move(suggested));
  auto destination = co_await std::move(ask);
  if (!destination) co_return std::unexpected(std::move(destination.error()));
  // Dismissing the dialog is not a failure: it answers null, and no temporary file has been
  // created yet.
  if (!*destination) co_return platform::OrderedJson(nullptr);

  const std::filesystem::path& chosen = **destination;
  // `destination` lives in the coroutine frame, so the job can borrow the path while this
  // coroutine waits for it.
  auto create = base::run_blocking([&chosen] { return create_save_temp_file(chosen); });
  // Holds the failure in advance: if the await throws, the empty handler leaves this sentence in
  // place for the check below.
  std::expected<SaveTempFile, std::string> temp = fail(message::kCouldNotPrepareSave);
  try {
    temp = co_await std::move(create);
  } catch (...) {
  }
  if (!temp) co_return std::unexpected(std::move(temp.error()));
  auto file_export = std::make_shared<FileExport>(std::move(temp->file), std::move(temp->destination),
                                                  std::move(temp->temporary_path));
  // Unless registered, the export goes with its temporary file.
  auto handle = registry->add(label, *generation, std::move(file_export));
  // add() has three outcomes: an error, no handle because the label was released, or the handle
  // text.
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  if (!*handle) co_return platform::OrderedJson(nullptr);
  co_return platform::OrderedJson(std::move(**handle));
}

base::Awaitable<ExportCommandResult> append_export_command(std::shared_ptr<FileExportRegistry> registry, std::string label,
                                                   const platform::Headers& headers, const platform::CommandBody& body) {
  auto handle_text = headers.get(kExportHandleHeader);
  if (!handle_text || !is_visible_ascii(*handle_text)) co_return fail(message::kMissingExportHandle);
  auto offset_text = headers.get(kExportOffsetHeader);
  std::optional<std::uint64_t> offset;
  // A missing, non-ASCII or unparsable offset leaves this empty, so all three get the same answer
  // below.
  if (offset_text && is_visible_ascii(*offset_text)) offset = parse_decimal_header(*offset_text);
  if (!offset) co_return fail(message::kInvalidExportOffset);
  const auto* bytes = std::get_if<platform::Bytes>(&body);
  // From 1 to kMaxExportChunkBytes bytes are accepted, the upper bound included; a body that is
  // not raw bytes is refused.
  if (!bytes || bytes->empty() || bytes->size() > kMaxExportChunkBytes) co_return fail(message::kChunkNotRaw);
  auto handle = parse_uuid(*handle_text);
  if (!handle) co_return fail(message::kInvalidExportHandle);
  auto found = registry->find(*handle_text, label);
  if (!found) co_return std::unexpected(std::move(found.error()));

  // `body` is only a reference, so the job gets its own copy. Copying after the lookup spares the
  // work for an unknown handle.
  std::string chunk(bytes->begin(), bytes->end());
  auto job = [registry, file_export = std::move(*found), handle = *handle, offset = *offset,
              chunk = std::move(chunk)]() -> ExportCommandResult {
    auto written = append_export_chunk(*registry, handle, *file_export, offset, chunk);
    if (!written) return std::unexpected(std::move(written.error()));
    return platform::OrderedJson(nullptr);
  };
  auto run = run_export_job(std::move(job), message::kCouldNotWrite);
  co_return co_await std::move(run);
}

base::Awaitable<ExportCommandResult> finish_export_command(std::shared_ptr<FileExportRegistry> registry, std::string label,
                                                   std::string handle_text) {
  auto handle = parse_uuid(handle_text);
  if (!handle) co_return fail(message::kInvalidExportHandle);
  auto found = registry->find(handle_text, label);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The job holds the export: a failed finish deletes the temporary file when it lets go.
  auto job = [registry, file_export = std::move(*found), handle = *handle]() mutable -> ExportCommandResult {
    auto saved = finish_export(*registry, handle, *file_export);
    // Reset here so that this reference is given up on the blocking pool before the reply is
    // built, not whenever the closure is destroyed.
    file_export.reset();
    if (!saved) return std::unexpected(std::move(saved.error()));
    return platform::OrderedJson(std::move(*saved));
  };
  auto run = run_export_job(std::move(job), message::kCouldNotCommitSave);
  co_return co_await std::move(run);
}

base::Awaitable<ExportCommandResult> cancel_export_command(std::shared_ptr<FileExportRegistry> registry, std::string label,
                                                   std::string handle_text) {
  auto handle = parse_uuid(handle_text);
  if (!handle) co_return fail(message::kInvalidExportHandle);
  auto found = registry->find(handle_text, label);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Sharing ownership of the registry and the export keeps both alive until the job ends, even if
  // the window's exports are released meanwhile.
  auto job = [registry, file_export = std::move(*found), handle = *handle]() -> ExportCommandResult {
    auto cancelled = cancel_export(*registry, handle, *file_export);
    if (!cancelled) return std::unexpected(std::move(cancelled.error()));
    return platform::OrderedJson(nullptr);
  };
  auto run = run_export_job(std::move(job), message::kCouldNotCancelExport);
  co_return co_await std::move(run);
}

}  // namespace zorvi::files
