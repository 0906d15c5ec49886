#pragma once
// libpng, loaded when the first image is read or written: view captures and snapshot crops are
// rare, and linking it (with zlib) costs every start-up.
#include <png.h>

#include <csetjmp>
#include <string>

#include "base/shared_library.h"

namespace zorvi::base {

#define ZORVI_PNG_FUNCTIONS(X)                                                                      \
  X(png_create_read_struct) X(png_create_write_struct) X(png_create_info_struct)                     \
  X(png_destroy_read_struct) X(png_destroy_write_struct) X(png_set_longjmp_fn) X(png_longjmp)         \
  X(png_error) X(png_get_error_ptr) X(png_get_io_ptr) X(png_set_read_fn) X(png_set_write_fn)          \
  X(png_set_user_limits) X(png_set_chunk_malloc_max) X(png_read_info) X(png_read_update_info)         \
  X(png_read_image) X(png_read_end) X(png_get_image_width) X(png_get_image_height)                    \
  X(png_get_bit_depth) X(png_get_color_type) X(png_get_valid) X(png_get_rowbytes)                     \
  X(png_set_palette_to_rgb) X(png_set_gray_to_rgb) X(png_set_expand_gray_1_2_4_to_8)                  \
  X(png_set_tRNS_to_alpha) X(png_set_strip_16) X(png_set_filler) X(png_set_interlace_handling)        \
  X(png_set_compression_level) X(png_set_IHDR) X(png_write_info) X(png_write_row) X(png_write_image) \
  X(png_write_end)

struct Png {
  ZORVI_PNG_FUNCTIONS(ZORVI_LIBRARY_SLOT)
};

// Loads the library once; null when it is missing, with the reason in `png_load_error()`.
const Png* load_png();
const std::string& png_load_error();
// For code that runs once `load_png()` succeeded (libpng's own callbacks, say).
const Png& png();

// What png_jmpbuf is, through the loaded library.
inline std::jmp_buf& png_jump_buffer(png_structp p) {
  return *png().png_set_longjmp_fn(p, std::longjmp, sizeof(std::jmp_buf));
}

}  // namespace zorvi::base
