/*
 * Declares the payload limit, the error codes with their sentences, and the two commands that
 * change what is inside a grant. Both authorise the path for write access before they change
 * anything, then act by name relative to an opened folder. Success is a JSON object carrying the
 * resolved path; failure is a file error.
 */
#pragma once
// Writing one file inside a write-enabled grant in one of three modes, and making folders.
#include <cstdint>
#include <string_view>
#include <vector>

#include "files/file_command_error.h"
#include "files/file_command_input.h"
#include "files/grant_store.h"

namespace zorvi::files {

// Counts the bytes of one payload, not of the resulting file: 524,288 pass and 524,289 are
// refused, before the path is authorised.
inline constexpr std::size_t kMaxWriteBytes = 524'288;

namespace code {
inline constexpr std::string_view kParentNotFound = "PARENT_NOT_FOUND";
inline constexpr std::string_view kInvalidMode = "INVALID_MODE";
// Answered in create mode, also when the path is the granted folder itself.
inline constexpr std::string_view kAlreadyExists = "ALREADY_EXISTS";
}  // namespace code

namespace message {
inline constexpr std::string_view kWriteTooLarge = "The write payload exceeds 512 KiB.";
inline constexpr std::string_view kDestinationNoParent = "The destination has no parent.";
inline constexpr std::string_view kParentMissing = "The destination parent does not exist.";
inline constexpr std::string_view kInvalidMode = "mode must be create, overwrite, or append.";
inline constexpr std::string_view kDestinationExists = "The destination already exists.";
inline constexpr std::string_view kCouldNotCreateFile = "Could not create the file.";
inline constexpr std::string_view kCouldNotWriteFile = "Could not write the file.";
inline constexpr std::string_view kCouldNotFlush = "Could not flush the file.";
inline constexpr std::string_view kCouldNotOpenAppend = "Could not open the file for append.";
inline constexpr std::string_view kCouldNotAppend = "Could not append to the file.";
inline constexpr std::string_view kDestinationIsDirectory = "The destination is a directory.";
inline constexpr std::string_view kCouldNotCreateTemp = "Could not create the temporary file.";
inline constexpr std::string_view kCouldNotWriteTemp = "Could not write the temporary file.";
inline constexpr std::string_view kCouldNotReplace = "Could not atomically replace the file.";
inline constexpr std::string_view kCouldNotVerifyWrite = "Could not verify the written file.";
inline constexpr std::string_view kCouldNotCreateDirectory = "Could not create the directory.";
// A resolved path that is not UTF-8 cannot be named in a result; refused before anything changes.
inline constexpr std::string_view kPathNotText = "The path cannot be represented as text.";
}  // namespace message

// Append creates a missing file. `sizeBytes` is read back afterwards, so appending 10 bytes to 90
// answers 100.
FileResult<FileJson> files_write(const std::vector<FileGrant>& grants, WriteInput input,
                                 const ProtectedFolders& protected_folders);

// Without `recursive` the parent must exist and the folder must not. With it existing levels are
// accepted, and levels made before a failure stay.
FileResult<FileJson> files_mkdir(const std::vector<FileGrant>& grants, MkdirInput input,
                                 const ProtectedFolders& protected_folders);

}  // namespace zorvi::files
