/*
 * Appends queued lines to the current log file and, before a line would pass the size limit, moves
 * the numbered copies up and starts a new file. After a successful open, write_line drives
 * everything: it retries an open that failed earlier, rotates if needed, then writes. Failed opens
 * and renames are remembered, so that a later line resumes at the step that failed. The writer has
 * no locking and relies on being used by one thread.
 */
#include "diagnostics/native_log_writer.h"

#include <cstdio>
#include <utility>

#include "base/strcat.h"
#include "base/utf8.h"

namespace zorvi::diag {
namespace {
constexpr std::string_view kOpenFailed = "[native-log] cannot open {}: {}; file log disabled\n";
}  // namespace

std::string_view cut_log_line(std::string_view line) {
  constexpr std::size_t kLimit = kLogMaxBytes - 1;
  if (line.size() <= kLimit) return line;
  return base::utf8_truncate_bytes(line, kLimit);
}

NativeLogWriter::NativeLogWriter(std::filesystem::path log_dir, LogFiles& files)
    : log_dir_(std::move(log_dir)), files_(files) {}

std::filesystem::path NativeLogWriter::current_path() const { return log_dir_ / kLogFileName; }

std::filesystem::path NativeLogWriter::copy_path(int n) const {
  return log_dir_ / base::cat(kLogFileName, '.', n);
}

bool NativeLogWriter::open(std::string* error) {
  auto file = files_.open(current_path(), LogFiles::Mode::Append);
  if (!file) {
    if (error) *error = base::fmt(kOpenFailed, current_path().string(), file.error());
    return false;
  }
  file_ = std::move(*file);
  // Counts on from what an earlier run left in the file; an unknown length counts as 0.
  size_ = file_->length().value_or(0);
  return true;
}

void NativeLogWriter::reopen() {
  // Needs open_pending_ to be set. It is cleared only once the open succeeds, so a failure leaves
  // the mode for the next line.
  LogFiles::Mode mode = *open_pending_;
  auto file = files_.open(current_path(), mode);
  if (!file) return;
  file_ = std::move(*file);
  open_pending_.reset();
  size_ = mode == LogFiles::Mode::Append ? file_->length().value_or(0) : 0;
}

void NativeLogWriter::rotate() {
  if (file_) {
    file_->sync();
    file_.reset();
  }
  // The copies move up only when slot .1 is taken; after a failed rename of the current file
  // it is already free, and moving them again would throw away the oldest copy for nothing.
  if (!rename_pending_ || files_.exists(copy_path(1))) {
    // Highest number first: .4 is removed, then .3 becomes .4, .2 becomes .3 and .1 becomes .2.
    // The other order would overwrite copies.
    files_.remove(copy_path(kLogKeepFiles - 1));
    for (int n = kLogKeepFiles - 2; n >= 1; --n) files_.rename(copy_path(n), copy_path(n + 1));
  }
  if (files_.rename(current_path(), copy_path(1))) {
    rename_pending_ = false;
    open_pending_ = LogFiles::Mode::Truncate;
  } else {
    // The current file keeps its lines; emptying it here would lose them.
    rename_pending_ = true;
    // Append keeps the old length in size_, so the next line that does not fit tries the rename
    // again.
    open_pending_ = LogFiles::Mode::Append;
  }
  reopen();
}

void NativeLogWriter::write_line(std::string_view line) {
  std::string_view cut = cut_log_line(line);
  if (!file_ && open_pending_) {
    reopen();
    if (!file_) return;
  }
  // An empty file is not rotated. At 4194300 bytes a line of 3 bytes still fits with its line
  // feed; one of 4 rotates first.
  if (size_ > 0 && size_ + cut.size() + 1 > kLogMaxBytes) rotate();
  if (!file_) return;
  std::string data;
  data.reserve(cut.size() + 1);
  data.append(cut);
  data.push_back('\n');
  if (file_->write(data)) size_ += data.size();
}

void run_native_log_writer(const std::filesystem::path& log_dir, LineReceiver receiver, LogFiles& files) {
  NativeLogWriter writer(log_dir, files);
  std::string error;
  if (!writer.open(&error)) {
    std::fputs(error.c_str(), stderr);
    // Returning destroys the receiver, so later pushes report Closed and their lines count as
    // dropped.
    return;
  }
  while (auto line = receiver.recv()) writer.write_line(*line);
}

}  // namespace zorvi::diag
