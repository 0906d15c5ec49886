/*
 * Decodes PNG bytes into 8-bit RGBA pixels and encodes a region of such pixels back to PNG, both
 * in memory through a libpng loaded on demand. The outer functions create and destroy the libpng
 * structures, while the inner ones hold the setjmp point and do the work that can fail. Callbacks
 * reach the job through pointers registered with libpng, and an error jumps back to the inner
 * function, which returns false so that the outer one can clean up and report the stored text.
 */
#include "frontdata/snapshot_png.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "base/png_library.h"

namespace zorvi::frontdata {

namespace {

// libpng reports failures by calling back and jumping out. Everything a decode or encode touches
// lives in one job object outside the jumping frame, and nothing in that frame has a destructor.
constexpr std::uint32_t kMaxSide = 1'000'000;
constexpr png_alloc_size_t kMaxChunk = 64u << 20;  // no capture is larger than this

struct Codec {
  // A fixed buffer, so recording an error needs no allocation just before the jump.
  char error[256] = {};
  png_structp png = nullptr;
  png_infop info = nullptr;
};

// libpng requires that this never returns. It saves the message first, then jumps to the setjmp in
// decode_into or encode_into, which makes that function return false.
void on_error(png_structp png, png_const_charp message) {
  auto* codec = static_cast<Codec*>(base::png().png_get_error_ptr(png));
  std::snprintf(codec->error, sizeof codec->error, "%s", message ? message : "unknown libpng error");
  base::png().png_longjmp(png, 1);
}

// Warnings are dropped and the work goes on; without a handler libpng would print them to stderr.
void on_warning(png_structp, png_const_charp) {}

struct DecodeJob : Codec {
  std::span<const std::uint8_t> data;
  std::size_t position = 0;
  RgbaImage image;
  std::vector<png_bytep> rows;
};

void read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* job = static_cast<DecodeJob*>(base::png().png_get_io_ptr(png));
  // `position` never exceeds the size, so the subtraction cannot wrap. With 100 bytes, 96 of them
  // read, a request for 8 finds 4 left and fails; png_error does not return, so the copy is not
  // reached.
  if (job->data.size() - job->position < count) base::png().png_error(png, "the image data ends too soon");
  std::memcpy(out, job->data.data() + job->position, count);
  job->position += count;
}

bool decode_into(DecodeJob& job, std::size_t max_alloc) {
  // Returns zero when first called; an error in a later libpng call lands here again with 1. It
  // must therefore stand before the calls that can fail.
  if (setjmp(base::png_jump_buffer(job.png))) return false;
  // The limits must be set before png_read_info, which reads the header and chunks they apply to.
  base::png().png_set_user_limits(job.png, kMaxSide, kMaxSide);
  base::png().png_set_chunk_malloc_max(job.png, kMaxChunk);
  base::png().png_set_read_fn(job.png, &job, &read_bytes);
  base::png().png_read_info(job.png, job.info);

  // The transformations below bring every PNG colour type and depth to the same form, four 8-bit
  // channels per pixel.
  const int color = base::png().png_get_color_type(job.png, job.info);
  const int depth = base::png().png_get_bit_depth(job.png, job.info);
  const bool transparency = base::png().png_get_valid(job.png, job.info, PNG_INFO_tRNS) != 0;
  if (color == PNG_COLOR_TYPE_PALETTE) base::png().png_set_palette_to_rgb(job.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) base::png().png_set_expand_gray_1_2_4_to_8(job.png);
  if (transparency) base::png().png_set_tRNS_to_alpha(job.png);
  if (depth == 16) base::png().png_set_strip_16(job.png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) base::png().png_set_gray_to_rgb(job.png);
  // Opaque alpha is added only when neither the colour type nor a tRNS chunk supplies one. An RGB
  // row of 100 pixels thus grows from 300 to 400 bytes.
  if ((color & PNG_COLOR_MASK_ALPHA) == 0 && !transparency) base::png().png_set_filler(job.png, 0xFF, PNG_FILLER_AFTER);
  (void)base::png().png_set_interlace_handling(job.png);
  // Applies the transformations to the info, so the row size read below describes the converted
  // pixels and not the stored ones.
  base::png().png_read_update_info(job.png, job.info);

  const std::uint32_t width = base::png().png_get_image_width(job.png, job.info);
  const std::uint32_t height = base::png().png_get_image_height(job.png, job.info);
  const std::size_t row_bytes = base::png().png_get_rowbytes(job.png, job.info);
  if (row_bytes != static_cast<std::size_t>(width) * 4) base::png().png_error(job.png, "unexpected pixel layout");
  // Checked before anything is allocated for the pixels.
  // Both sides are limited to a million pixels, so this cannot overflow.
  const std::uint64_t need = (static_cast<std::uint64_t>(row_bytes) + sizeof(png_bytep)) * height;
  // A 1920x1080 image needs (7680 + 8) * 1080 = 8,303,040 bytes with 8-byte pointers, row table
  // included.
  if (need > max_alloc) {
    std::snprintf(job.error, sizeof job.error, "decoding a %ux%u image needs more than the %zu bytes allowed", width,
                  height, max_alloc);
    return false;
  }
  job.image.width = width;
  job.image.height = height;
  job.image.pixels.resize(row_bytes * height);
  job.rows.resize(height);
  // These pointers lead into `pixels`, which must not be resized until reading is done.
  for (std::uint32_t y = 0; y < height; ++y) job.rows[y] = job.image.pixels.data() + row_bytes * y;
  base::png().png_read_image(job.png, job.rows.data());
  // Reads on to the end marker, so data cut off after the last pixel row still counts as a
  // failure.
  base::png().png_read_end(job.png, nullptr);
  return true;
}

struct EncodeJob : Codec {
  std::vector<std::uint8_t> out;
  bool out_of_memory = false;
  std::vector<png_bytep> rows;
};

void write_bytes(png_structp png, png_bytep data, png_size_t count) {
  auto* job = static_cast<EncodeJob*>(base::png().png_get_io_ptr(png));
  // A C++ exception must not pass through libpng's C frames, so a failed allocation becomes a flag
  // here.
  try {
    job->out.insert(job->out.end(), data, data + count);
  } catch (const std::bad_alloc&) {
    job->out_of_memory = true;
  }
  // Raised outside the catch block, because jumping out of a handler would leave the caught
  // exception unfinished.
  if (job->out_of_memory) base::png().png_error(png, "out of memory");
}

// Output goes straight to a vector, so there is nothing to flush. Given no function, libpng would
// use its own, which treats the job pointer as a FILE.
void flush_bytes(png_structp) {}

// Expects job.rows to hold `height` pointers, each to at least width * 4 readable bytes, to match
// the 8-bit RGBA header.
bool encode_into(EncodeJob& job, std::uint32_t width, std::uint32_t height) {
  if (setjmp(base::png_jump_buffer(job.png))) return false;
  base::png().png_set_write_fn(job.png, &job, &write_bytes, &flush_bytes);
  base::png().png_set_IHDR(job.png, job.info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                           PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  base::png().png_write_info(job.png, job.info);
  base::png().png_write_image(job.png, job.rows.data());
  base::png().png_write_end(job.png, nullptr);
  return true;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes, std::size_t max_alloc) {
  if (base::load_png() == nullptr) return std::unexpected(base::png_load_error());
  DecodeJob job;
  job.data = bytes;
  // Passed as a Codec pointer because on_error casts it back to exactly that type; the read
  // callback gets the whole job through a separate pointer.
  job.png = base::png().png_create_read_struct(PNG_LIBPNG_VER_STRING, static_cast<Codec*>(&job), &on_error, &on_warning);
  if (job.png == nullptr) return std::unexpected(std::string("libpng could not start"));
  job.info = base::png().png_create_info_struct(job.png);
  const bool started = job.info != nullptr;
  const bool ok = started && decode_into(job, max_alloc);
  // Reached after success and failure alike, since errors jump no further than decode_into. The
  // info is passed only if it was created.
  base::png().png_destroy_read_struct(&job.png, started ? &job.info : nullptr, nullptr);
  if (!ok) return std::unexpected(std::string(started ? job.error : "libpng could not start"));
  return std::move(job.image);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png_region(const RgbaImage& image, std::uint32_t left,
                                                                        std::uint32_t top, std::uint32_t width,
                                                                        std::uint32_t height) {
  // Checking `left` and `top` first keeps the subtractions from wrapping. In an image 100 wide,
  // left 90 and width 20 fail because only 10 columns remain; adding left and width instead could
  // overflow.
  if (width == 0 || height == 0 || left > image.width || top > image.height || width > image.width - left ||
      height > image.height - top)
    return std::unexpected(std::string("the region lies outside the image"));
  if (base::load_png() == nullptr) return std::unexpected(base::png_load_error());
  EncodeJob job;
  job.rows.resize(height);
  // No pixels are copied: each pointer starts at the region's left edge inside the source image,
  // which must stay unchanged until encoding ends.
  for (std::uint32_t y = 0; y < height; ++y)
    job.rows[y] = const_cast<png_bytep>(image.pixel(left, top + y));  // libpng only reads them
  job.png = base::png().png_create_write_struct(PNG_LIBPNG_VER_STRING, static_cast<Codec*>(&job), &on_error, &on_warning);
  if (job.png == nullptr) return std::unexpected(std::string("libpng could not start"));
  job.info = base::png().png_create_info_struct(job.png);
  const bool started = job.info != nullptr;
  const bool ok = started && encode_into(job, width, height);
  base::png().png_destroy_write_struct(&job.png, started ? &job.info : nullptr);
  if (!ok) return std::unexpected(std::string(started ? job.error : "libpng could not start"));
  return std::move(job.out);
}

}  // namespace zorvi::frontdata
