// Writes the window icon's pixels (zorvi_icon_gen's raw RGBA) as the PNG the package installs:
//   zorvi_icon_png <in.rgba> <size> <out.png>
#include <png.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

// Reads the whole raw file into memory, checks its length against the given size and has libpng's
// simplified API write it. Wrong usage returns 2, a bad length or failed write 1.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: zorvi_icon_png <in.rgba> <size> <out.png>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const unsigned size = static_cast<unsigned>(std::stoul(argv[2]));
  // Four bytes per pixel: size 256 needs 262,144 bytes. Widening to size_t first keeps the product
  // from wrapping at 32 bits.
  if (pixels.size() != std::size_t{size} * size * 4) {
    std::cerr << "zorvi_icon_png: " << argv[1] << " is not a " << size << " by " << size << " RGBA image\n";
    return 1;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = size;
  image.height = size;
  image.format = PNG_FORMAT_RGBA;
  // A row stride of 0 tells libpng that the rows are packed without padding.
  if (!png_image_write_to_file(&image, argv[3], 0, pixels.data(), 0, nullptr)) {
    std::cerr << "zorvi_icon_png: cannot write " << argv[3] << ": " << image.message << "\n";
    return 1;
  }
  return 0;
}
