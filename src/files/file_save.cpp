/*
 * Takes a suggested name and a base64 body to a file at the place the user picks. The picker runs
 * first and yields a path, a dismissal or a failure sentence; only a path leads on to decoding and
 * to the blocking file steps. Those write a temporary file beside the destination and then commit
 * it over the destination, so a failed write never touches the file already there. Failures travel
 * as ready sentences, while a dismissed dialog is a success that carries null.
 */
#include "files/file_save.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/base64.h"
#include "base/co.h"
#include "base/file_replace.h"
#include "base/url.h"
#include "base/url_encoding.h"
#include "base/utf8.h"
#include "base/utf8_decode.h"
#include "files/replace_with_backup.h"
#include "platform/dialogs_async.h"

namespace zorvi::files {

namespace {

// The Unicode White_Space characters. Zero-width characters such as U+200B are not among them and
// stay in a name.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

// Trims by character, then replaces by byte. " a/b .txt " keeps bytes 1 to 8 and becomes "a_b
// .txt": inner spaces stay. An empty or all-blank name becomes "download".
std::string sanitize_file_name(std::string_view suggested) {
  // Code points with their byte ranges, so the ends can be trimmed by character.
  std::size_t begin = 0, end = suggested.size();
  std::size_t first_kept = std::string_view::npos, after_last_kept = 0;
  for (std::size_t i = 0; i < end;) {
    auto step = base::utf8_step(suggested, i);
    // An invalid sequence counts as a character to keep, so it ends the trimming just as a letter
    // does.
    if (!(step.valid && is_white_space(step.code_point))) {
      if (first_kept == std::string_view::npos) first_kept = i;
      after_last_kept = i + step.length;
    }
    i += step.length;
  }
  if (first_kept == std::string_view::npos) return "download";
  begin = first_kept;
  std::string out(suggested.substr(begin, after_last_kept - begin));
  // Going byte by byte cannot damage a longer character: the replaced ones are all ASCII, and no
  // byte of a multi-byte UTF-8 character is.
  for (char& c : out) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

SavePick local_save_destination(const std::optional<std::filesystem::path>& answer) {
  if (!answer) return std::nullopt;
  if (answer->is_absolute()) return *answer;
  // A file URL names a local path; any other address does not.
  auto url = base::Url::parse(answer->string());
  if (url && url->scheme() == "file" && (url->host().empty() || url->host() == "localhost") &&
      !url->query() && !url->fragment()) {
    std::filesystem::path local(base::percent_decode(url->path()));
    if (local.is_absolute()) return local;
  }
  return std::unexpected(std::string(message::kOnlyLocalDestinations));
}

base::Awaitable<SavePick> pick_save_path(platform::App& app, std::string suggested) {
  auto ask = platform::ask_save_path(app, std::string(), sanitize_file_name(suggested));
  auto answer = co_await std::move(ask);
  // Two levels to tell apart: no `answer` is a dialog that failed, while an answer holding no path
  // is a dismissal, which local_save_destination passes on as none.
  if (!answer) co_return std::unexpected(std::string(message::kSaveDialogClosed));
  co_return local_save_destination(*answer);
}

// The picker holds `app` by reference, so the app must outlive the picker and every dialog started
// through it.
SavePicker dialog_save_picker(platform::App& app) {
  return [&app](std::string suggested) { return pick_save_path(app, std::move(suggested)); };
}

std::expected<SaveTempFile, std::string> create_save_temp_file(const std::filesystem::path& destination) {
  // Refuses "/tmp/", which has no file name, and "a.txt", which has no parent folder to hold the
  // temporary file.
  if (destination.empty() || !destination.has_filename() || !destination.has_parent_path())
    return std::unexpected(std::string(message::kNoSaveParent));
  // A file saved over keeps its permissions: a private file stays private.
  auto temporary = base::create_temporary(destination, {.purpose = kSavePurpose});
  if (!temporary) return std::unexpected(std::string(message::kCouldNotPrepareSave));
  // The UniqueFd takes over the descriptor here; later steps only borrow it.
  return SaveTempFile{UniqueFd(temporary->fd), destination, std::move(temporary->path)};
}

namespace {

// The file steps of a save, after the dialog: create, write, flush, commit.
std::expected<platform::OrderedJson, std::string> write_saved_file(const std::filesystem::path& destination,
                                                                   const std::string& body) {
  auto temp = create_save_temp_file(destination);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (!base::write_all(temp->file.get(), body)) {
    remove_quietly(temp->temporary_path);
    return std::unexpected(std::string(message::kCouldNotWrite));
  }
  // Borrows the descriptor from `temp`, which must therefore live until the commit has returned.
  base::TemporaryFile written{temp->file.get(), temp->temporary_path};
  if (auto committed = base::commit_temporary(written, destination, {}, backup_move()); !committed) {
    remove_quietly(temp->temporary_path);
    // A failed sync means the bytes may not have reached the disk, so it is reported as a failed
    // write; a failure at another step is reported as a failed commit.
    bool flushed = committed.error().step != base::ReplaceStep::Sync;
    return std::unexpected(std::string(flushed ? message::kCouldNotCommitSave : message::kCouldNotWrite));
  }
  return platform::OrderedJson(base::utf8_lossy(destination.string()));
}

}  // namespace

base::Awaitable<std::expected<platform::OrderedJson, std::string>> save_file_body(SavePicker pick, std::string suggested,
                                                                                  std::string base64) {
  auto ask = pick(std::move(suggested));
  auto destination = co_await std::move(ask);
  if (!destination) co_return std::unexpected(std::move(destination.error()));
  // Returns before the body is decoded, so a dismissed dialog gives null even when the base64 is
  // malformed.
  if (!*destination) co_return platform::OrderedJson(nullptr);
  auto body = base::base64_decode(base64);
  if (!body) co_return std::unexpected(std::string(message::kCouldNotDecodeSave));
  const std::filesystem::path& chosen = **destination;
  const std::string& bytes = *body;
  // The lambda refers to `destination` and `body` in this coroutine's frame. They stay alive
  // because the coroutine is suspended until the work ends, so the work must be awaited here and
  // not handed on.
  auto work = base::run_blocking([&chosen, &bytes] { return write_saved_file(chosen, bytes); });
  co_return co_await std::move(work);
}

}  // namespace zorvi::files
