#pragma once
// The bodies of the four export commands. Each knows the label of the webview that called it;
// failures are the one sentence the front end is answered with.
#include <expected>
#include <memory>
#include <string>

#include "base/awaitable.h"
#include "files/file_export.h"
#include "files/file_save.h"
#include "platform/command.h"
#include "platform/json.h"

namespace zorvi::files {

using ExportCommandResult = std::expected<platform::OrderedJson, std::string>;

inline constexpr std::string_view kExportHandleHeader = "x-zorvi-export-handle";
inline constexpr std::string_view kExportOffsetHeader = "x-zorvi-export-offset";

// The handle text; null when the dialog was dismissed or the label released meanwhile.
base::Awaitable<ExportCommandResult> begin_export_command(std::shared_ptr<FileExportRegistry> registry, std::string label,
                                                  SavePicker pick, std::string suggested);
base::Awaitable<ExportCommandResult> append_export_command(std::shared_ptr<FileExportRegistry> registry, std::string label,
                                                   const platform::Headers& headers, const platform::CommandBody& body);
// The saved destination path.
base::Awaitable<ExportCommandResult> finish_export_command(std::shared_ptr<FileExportRegistry> registry, std::string label,
                                                   std::string handle);
base::Awaitable<ExportCommandResult> cancel_export_command(std::shared_ptr<FileExportRegistry> registry, std::string label,
                                                   std::string handle);

}  // namespace zorvi::files
