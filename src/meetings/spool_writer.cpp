#include "meetings/spool_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/strcat.h"

namespace zorvi::meetings {

namespace {

// The largest data size whose RIFF size (36 + data) still fits 32 bits, in whole frames.
constexpr std::uint64_t kMaxDataBytes = (0xFFFFFFFFull - 36) / 4 * 4;

std::string os_error(int error) { return base::cat(std::strerror(error), " (os error ", error, ")"); }

void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The four bytes at `offset`, however many writes that takes.
std::expected<void, std::string> rewrite_field(int fd, std::uint32_t value, off_t offset) {
  std::uint8_t field[4];
  put_le32(field, value);
  std::size_t done = 0;
  while (done < sizeof field) {
    ssize_t n = ::pwrite(fd, field + done, sizeof field - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(os_error(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::int16_t spool_sample(float x) {
  if (std::isnan(x)) return 0;
  x = std::clamp(x, -1.0f, 1.0f);
  return static_cast<std::int16_t>(x * 32767.0f);
}

std::expected<SpoolWriter, std::string> SpoolWriter::create(const std::filesystem::path& path) {
  // The user's alone, as the log, session and crash files are.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  SpoolWriter writer(fd);
  std::uint8_t* h = writer.buffer_.data();
  std::memcpy(h, "RIFF", 4);
  put_le32(h + 4, 0);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_le32(h + 16, 16);
  put_le16(h + 20, 1);
  put_le16(h + 22, 2);
  put_le32(h + 24, 16000);
  put_le32(h + 28, 64000);
  put_le16(h + 32, 4);
  put_le16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_le32(h + 40, 0);
  writer.used_ = kWavHeaderBytes;
  return writer;
}

SpoolWriter::SpoolWriter(int fd) : fd_(fd) {}

SpoolWriter::SpoolWriter(SpoolWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(other.buffer_),
      used_(std::exchange(other.used_, 0)),
      data_bytes_(other.data_bytes_),
      finalized_(other.finalized_),
      frames_written_(other.frames_written_) {}

SpoolWriter::~SpoolWriter() {
  if (fd_ >= 0) (void)close();
}

std::expected<void, std::string> SpoolWriter::close() {
  if (fd_ < 0) return {};
  std::expected<void, std::string> closed;
  if (!finalized_ && !rewrite_header()) closed = salvage_header();
  finalized_ = true;
  ::close(std::exchange(fd_, -1));
  if (!closed) return std::unexpected(base::fmt(kWriteFailed, closed.error()));
  return {};
}

// The disk refused the rest (full, or over a size limit): the header then states the whole
// frames that did reach the file, so what is there still plays. Overwriting the header's bytes
// in place needs no new space. The RIFF size goes first: should the data size then fail, the
// header still states the shorter recording of the last rewrite.
std::expected<void, std::string> SpoolWriter::salvage_header() {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return std::unexpected(os_error(errno));
  if (st.st_size < static_cast<off_t>(kWavHeaderBytes)) return {};  // no header reached the disk
  std::uint64_t on_disk = static_cast<std::uint64_t>(st.st_size) - kWavHeaderBytes;
  auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(on_disk, data_bytes_) / 4 * 4);
  if (auto riff = rewrite_field(fd_, kDataSizeOffset + 4 - 8 + data, 4); !riff) return riff;
  return rewrite_field(fd_, data, kDataSizeOffset);
}

std::expected<void, std::string> SpoolWriter::write_out() {
  std::size_t done = 0;
  while (done < used_) {
    ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      // What did reach the file leaves the buffer; the rest waits for the next attempt.
      std::memmove(buffer_.data(), buffer_.data() + done, used_ - done);
      used_ -= done;
      return std::unexpected(os_error(error));
    }
    done += static_cast<std::size_t>(n);
  }
  used_ = 0;
  return {};
}

std::expected<void, std::string> SpoolWriter::seek(std::int64_t offset) {
  if (auto w = write_out(); !w) return w;
  if (::lseek(fd_, offset, SEEK_SET) < 0) return std::unexpected(os_error(errno));
  return {};
}

void SpoolWriter::put_u32(std::uint32_t value) {
  // Only ever called right after a write-out, so the buffer has room.
  put_le32(buffer_.data() + used_, value);
  used_ += 4;
}

std::expected<void, std::string> SpoolWriter::append_sample(std::int16_t sample) {
  if (used_ + 2 > buffer_.size())
    if (auto w = write_out(); !w) return w;
  put_le16(buffer_.data() + used_, static_cast<std::uint16_t>(sample));
  used_ += 2;
  data_bytes_ += 2;
  return {};
}

std::expected<void, std::string> SpoolWriter::write_stereo_frames(std::span<const float> left,
                                                                  std::span<const float> right) {
  if (finalized_) return std::unexpected(base::fmt(kWriteFailed, "the recording is already finished"));
  std::size_t frames = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < frames; ++i) {
    // Sizes are 32-bit: refuse a frame that would wrap them, so the header stays true.
    if (static_cast<std::uint64_t>(data_bytes_) + 4 > kMaxDataBytes)
      return std::unexpected(base::fmt(kWriteFailed, kWavSizeLimit));
    float l = i < left.size() ? left[i] : 0.0f;
    float r = i < right.size() ? right[i] : 0.0f;
    if (auto a = append_sample(spool_sample(l)); !a) return std::unexpected(base::fmt(kWriteFailed, a.error()));
    if (auto b = append_sample(spool_sample(r)); !b) return std::unexpected(base::fmt(kWriteFailed, b.error()));
  }
  frames_written_ += frames;
  return {};
}

std::expected<void, std::string> SpoolWriter::rewrite_header() {
  if (auto w = write_out(); !w) return w;
  if (auto s = seek(4); !s) return s;
  put_u32(kDataSizeOffset + 4 - 8 + data_bytes_);
  if (auto s = seek(kDataSizeOffset); !s) return s;
  put_u32(data_bytes_);
  return write_out();
}

std::expected<void, std::string> SpoolWriter::flush() {
  if (auto w = write_out(); !w) return w;
  off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end < 0) return std::unexpected(os_error(errno));
  if (auto r = rewrite_header(); !r) return r;
  return seek(end);
}

std::expected<void, std::string> SpoolWriter::finalize() {
  if (finalized_) return {};
  if (auto r = rewrite_header(); !r) return r;
  if (auto w = write_out(); !w) return w;
  finalized_ = true;
  return {};
}

}  // namespace zorvi::meetings
