#pragma once
// Saving where the user chooses: the save dialog with a cleaned suggested name, the hidden
// temporary sibling a save is written to, and save_file's whole-body save. The destination is
// only ever the user's own choice in the dialog; folder grants play no part.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/awaitable.h"
#include "files/beneath.h"
#include "platform/app.h"
#include "platform/json.h"

namespace zorvi::files {

namespace message {
inline constexpr std::string_view kSaveDialogClosed = "The save dialog closed unexpectedly.";
inline constexpr std::string_view kOnlyLocalDestinations = "Only local filesystem destinations are supported.";
inline constexpr std::string_view kNoSaveParent = "The save destination has no parent folder.";
inline constexpr std::string_view kCouldNotPrepareSave = "Couldn't prepare the file for saving.";
inline constexpr std::string_view kCouldNotDecodeSave = "Couldn't decode the file for saving.";
inline constexpr std::string_view kCouldNotWrite = "Couldn't write the file.";
inline constexpr std::string_view kCouldNotCommitSave = "Couldn't commit the saved file.";
}  // namespace message

inline constexpr std::string_view kSavePurpose = "zorvi-save";  // ".zorvi-save-<uuid>.tmp"

// White space trimmed, the nine characters no file name may hold made "_"; never empty.
std::string sanitize_file_name(std::string_view suggested);

// The chosen local path; none when the user dismissed the dialog; or the failure sentence.
using SavePick = std::expected<std::optional<std::filesystem::path>, std::string>;
// Shows the save dialog for a suggested name; tests put a dialog of their own in its place.
using SavePicker = std::function<base::Awaitable<SavePick>(std::string suggested)>;

// The dialog service's answer made a local path: a path as it is, a file URL converted.
SavePick local_save_destination(const std::optional<std::filesystem::path>& answer);

// Shows the native save dialog with the cleaned name and waits for it holding no lock or thread.
base::Awaitable<SavePick> pick_save_path(platform::App& app, std::string suggested);
SavePicker dialog_save_picker(platform::App& app);

struct SaveTempFile {
  UniqueFd file;  // write only
  std::filesystem::path destination;
  std::filesystem::path temporary_path;
};
// Creates ".zorvi-save-<uuid>.tmp" beside the destination, new, for writing.
std::expected<SaveTempFile, std::string> create_save_temp_file(const std::filesystem::path& destination);

// save_file: the saved path as text, or null when the dialog was dismissed.
base::Awaitable<std::expected<platform::OrderedJson, std::string>> save_file_body(SavePicker pick, std::string suggested,
                                                                                  std::string base64);

}  // namespace zorvi::files
