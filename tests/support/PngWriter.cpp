/*
 * Writes the buffer row by row through libpng as 8-bit RGBA, swapping the colour order on the way
 * and keeping the alpha.
 */
#include "support/PngWriter.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace platform::testing {

bool writePng(const media::CVPixelBuffer& bgra, const std::string& path) {
  if (bgra.pixelFormatType() != media::kCVPixelFormatType_32BGRA) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, so a failure in a later libpng call frees its
  // structures and returns false; the unique_ptr closes the file.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, bgra.width(), bgra.height(), 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);  // the rows are BGRA
  for (int y = 0; y < bgra.height(); ++y) {
    // Rows start bytesPerRow apart, which may be more than width * 4.
    png_write_row(png, const_cast<png_bytep>(bgra.baseAddress() + size_t(y) * bgra.bytesPerRow()));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace platform::testing
