/*
 * Converts still images between premultiplied BGRA pixels and PNG, reads single pixels and makes
 * resized copies. PNG stores straight alpha in R, G, B, A order, so encoding divides the alpha out
 * and swaps channels, and decoding does the reverse in the opposite order. The file functions are
 * thin layers over the in-memory ones. Failures come back as an empty result, null or false, with
 * a message if the caller passed a string for it.
 */
#include "platform/uikit/UIImage.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <png.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/uikit/CGContext.h"
#include "platform/uikit/UIGraphicsImageRenderer.h"

namespace platform::uikit {

using platform::media::CVPixelBuffer;

namespace {
void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}
}  // namespace

std::shared_ptr<UIImage> UIImage::resized(CGSize size, CGFloat scale) const {
    auto format = UIGraphicsImageRendererFormat::defaultFormat();
    format.scale = scale;
    return UIGraphicsImageRenderer(size, format).image([&](CGContext& context) {
        // The rectangle is in points; the renderer's transform turns it into pixels. The block
        // runs before image() returns, so capturing by reference is enough.
        context.drawImage(*pixels_, CGRect{CGPoint{0, 0}, size});
    });
}

uint32_t UIImage::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= pixels_->width() || y >= pixels_->height()) return 0;
    // Rows are found by bytesPerRow, since a row may be longer than width * 4 bytes.
    const uint8_t* p = pixels_->baseAddress() + static_cast<ptrdiff_t>(y) * pixels_->bytesPerRow() + x * 4;
    uint8_t straight[4];
    libyuv::ARGBUnattenuate(p, 4, straight, 4, 1, 1);
    // Memory order is B, G, R, A, so opaque bytes 10 20 30 FF (hex) become 0xFF302010.
    return uint32_t(straight[3]) << 24 | uint32_t(straight[2]) << 16 | uint32_t(straight[1]) << 8 | straight[0];
}

std::vector<uint8_t> UIImage::pngData(std::string* error) const {
    const int w = pixels_->width(), h = pixels_->height();
    // Straight alpha, R G B A in memory.
    std::vector<uint8_t> straight(static_cast<size_t>(w) * h * 4);
    std::vector<uint8_t> rgba(straight.size());
    // The source has its own row stride, while the output is tightly packed at w * 4.
    libyuv::ARGBUnattenuate(pixels_->baseAddress(), static_cast<int>(pixels_->bytesPerRow()), straight.data(), w * 4, w, h);
    // libyuv names formats from the high byte down, so its ABGR is R, G, B, A in memory, as
    // PNG_FORMAT_RGBA expects.
    libyuv::ARGBToABGR(straight.data(), w * 4, rgba.data(), w * 4, w, h);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With no output buffer libpng only reports the size needed, which the second call then fills.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), w * 4, nullptr)) {
        setError(error, std::string("PNG encoding failed: ") + image.message);
        png_image_free(&image);
        return {};
    }
    std::vector<uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), w * 4, nullptr)) {
        setError(error, std::string("PNG encoding failed: ") + image.message);
        png_image_free(&image);
        return {};
    }
    // The second call sets size to the bytes really written, so any surplus is cut off.
    out.resize(size);
    return out;
}

bool UIImage::writePNG(const std::string& path, std::string* error) const {
    auto data = pngData(error);
    // pngData() has already set the error here.
    if (data.empty()) return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        setError(error, "cannot open " + path + " for writing");
        return false;
    }
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Closing flushes buffered bytes, so a late write failure shows in the stream check below.
    file.close();
    if (!file) {
        setError(error, "cannot write " + path);
        return false;
    }
    return true;
}

std::shared_ptr<UIImage> UIImage::fromPNGData(const std::vector<uint8_t>& data, std::string* error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // libpng's message is used only when it was called; empty data gets its own text.
    if (data.empty() || !png_image_begin_read_from_memory(&image, data.data(), data.size())) {
        setError(error, std::string("not a readable PNG: ") + (data.empty() ? "no data" : image.message));
        png_image_free(&image);
        return nullptr;
    }
    // The header alone gives the dimensions, so an oversized image is refused before memory for
    // its pixels is allocated.
    if (image.width == 0 || image.height == 0 || image.width > CVPixelBuffer::kMaxSide ||
        image.height > CVPixelBuffer::kMaxSide) {
        setError(error, "PNG size out of range");
        png_image_free(&image);
        return nullptr;
    }
    // Makes libpng convert whatever the file holds to 8-bit RGBA, which gives the four bytes per
    // pixel assumed below.
    image.format = PNG_FORMAT_RGBA;
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), w * 4, nullptr)) {
        setError(error, std::string("PNG decoding failed: ") + image.message);
        png_image_free(&image);
        return nullptr;
    }
    auto pixels = CVPixelBuffer::create(w, h, platform::media::kCVPixelFormatType_32BGRA);
    if (!pixels) {
        setError(error, "no memory for the image");
        return nullptr;
    }
    const int stride = static_cast<int>(pixels->bytesPerRow());
    libyuv::ABGRToARGB(rgba.data(), w * 4, pixels->baseAddress(), stride, w, h);
    // Multiplies the alpha in, in place, since the drawing layer expects premultiplied pixels.
    libyuv::ARGBAttenuate(pixels->baseAddress(), stride, pixels->baseAddress(), stride, w, h);
    return std::make_shared<UIImage>(pixels);
}

std::shared_ptr<UIImage> UIImage::fromPNGFile(const std::string& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        setError(error, "cannot open " + path);
        return nullptr;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return fromPNGData(data, error);
}

}  // namespace platform::uikit
