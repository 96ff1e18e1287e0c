/*
 * Turns pixel buffers into JPEG bytes in memory and back, using libjpeg. Encoding first obtains
 * BGRA rows, converting through libyuv where needed, then compresses them row by row and copies
 * the result into a vector. Decoding writes straight into the caller's buffer. Each libjpeg
 * session installs the same error manager and calls setjmp before creating its codec object,
 * because a fatal error comes back as a jump to that point, where the object is destroyed and
 * failure is returned.
 */
#include "platform/media/JPEGCodec.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <libyuv/convert_argb.h>

namespace platform::media {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: jump back to the caller.
// Warnings (a truncated or corrupt stream) are counted, so that decoding can refuse such input.
struct ErrorManager {
    // Must stay the first member: libjpeg only keeps a pointer to this base, and the handlers cast
    // it back to ErrorManager.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    int warnings = 0;
};

void onError(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    std::longjmp(manager->jump, 1);
}

void onMessage(j_common_ptr info, int level) {
    // libjpeg passes a negative level for warnings and zero or more for trace messages, which are
    // ignored here.
    if (level < 0) reinterpret_cast<ErrorManager*>(info->err)->warnings++;
}

// Replaces the default handler, which would print the message to stderr.
void onOutput(j_common_ptr) {}

void installErrorManager(ErrorManager& manager, j_common_ptr info) {
    // jpeg_std_error fills in every handler, so the overrides have to come after it.
    info->err = jpeg_std_error(&manager.base);
    manager.base.error_exit = onError;
    manager.base.emit_message = onMessage;
    manager.base.output_message = onOutput;
}

// A BGRA view of the buffer: the buffer itself, or a converted copy in `scratch`.
bool bgraRows(const CVPixelBuffer& buffer, std::vector<uint8_t>& scratch, const uint8_t** data, size_t* stride) {
    const int w = buffer.width();
    const int h = buffer.height();
    const OSType format = buffer.pixelFormatType();
    if (format == kCVPixelFormatType_32BGRA) {
        *data = buffer.baseAddress();
        *stride = buffer.bytesPerRow();
        return true;
    }
    // Converted rows are packed without padding, 4 bytes per pixel. The pointer handed back refers
    // to `scratch`, so the caller must keep that vector alive and unresized while reading the
    // rows.
    scratch.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    const int outStride = w * 4;
    // Stays -1 when no branch below handles the format, which makes the function fail.
    int result = -1;
    if (format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
        format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
        // The sample range picks the matrix: full-range data uses the JPEG constants, video-range
        // data the BT.601 ones. What libyuv calls ARGB is stored as B, G, R, A in memory on
        // little-endian machines, matching the compressor's input.
        const auto* constants =
            format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
        result = libyuv::NV12ToARGBMatrix(buffer.baseAddressOfPlane(0), static_cast<int>(buffer.bytesPerRowOfPlane(0)),
                                          buffer.baseAddressOfPlane(1), static_cast<int>(buffer.bytesPerRowOfPlane(1)),
                                          scratch.data(), outStride, constants, w, h);
    } else if (format == kCVPixelFormatType_420YpCbCr8Planar || format == kCVPixelFormatType_420YpCbCr8PlanarFullRange) {
        const auto* constants =
            format == kCVPixelFormatType_420YpCbCr8PlanarFullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
        result = libyuv::I420ToARGBMatrix(buffer.baseAddressOfPlane(0), static_cast<int>(buffer.bytesPerRowOfPlane(0)),
                                          buffer.baseAddressOfPlane(1), static_cast<int>(buffer.bytesPerRowOfPlane(1)),
                                          buffer.baseAddressOfPlane(2), static_cast<int>(buffer.bytesPerRowOfPlane(2)),
                                          scratch.data(), outStride, constants, w, h);
    }
    if (result != 0) return false;
    *data = scratch.data();
    *stride = static_cast<size_t>(outStride);
    return true;
}

// Runs the compression; false on a libjpeg error. No C++ object with a destructor lives between
// setjmp and the calls that may jump back to it.
bool compress(const uint8_t* rows, size_t stride, int width, int height, int quality, unsigned char** out,
              unsigned long* outSize) {
    jpeg_compress_struct info;
    ErrorManager errors;
    installErrorManager(errors, reinterpret_cast<j_common_ptr>(&info));
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    // With `*out` null, libjpeg allocates the output with malloc, which is why encode() releases
    // it with std::free.
    jpeg_mem_dest(&info, out, outSize);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 4;
    info.in_color_space = JCS_EXT_BGRA;
    // The defaults depend on in_color_space, so that is set first. They also load standard
    // quantisation tables, so the quality has to be applied afterwards.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // libjpeg advances next_scanline itself as rows are written. The cast only satisfies its
        // non-const signature.
        JSAMPROW row = const_cast<JSAMPROW>(rows + stride * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> JPEGCodec::encode(const CVPixelBuffer& buffer, int quality) {
    std::vector<uint8_t> scratch;
    const uint8_t* rows = nullptr;
    size_t stride = 0;
    if (!bgraRows(buffer, scratch, &rows, &stride)) return std::nullopt;
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    // Quality is clamped rather than rejected: 0 becomes 1 and 250 becomes 100.
    const bool ok = compress(rows, stride, buffer.width(), buffer.height(), quality < 1 ? 1 : quality > 100 ? 100 : quality,
                             &out, &outSize);
    std::optional<std::vector<uint8_t>> result;
    if (ok && out && outSize > 0) result.emplace(out, out + outSize);
    std::free(out);
    return result;
}

std::optional<CMVideoDimensions> JPEGCodec::readDimensions(const uint8_t* data, size_t size) {
    if (!data || size < 4) return std::nullopt;
    jpeg_decompress_struct info;
    ErrorManager errors;
    installErrorManager(errors, reinterpret_cast<j_common_ptr>(&info));
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    // TRUE demands an actual image, so a stream holding only tables is a fatal error and takes the
    // setjmp path.
    const int status = jpeg_read_header(&info, TRUE);
    // Copied out before the decompressor is destroyed.
    const CMVideoDimensions dimensions{static_cast<int32_t>(info.image_width), static_cast<int32_t>(info.image_height)};
    jpeg_destroy_decompress(&info);
    if (status != JPEG_HEADER_OK || errors.warnings > 0) return std::nullopt;
    return dimensions;
}

bool JPEGCodec::decode(const uint8_t* data, size_t size, CVPixelBuffer& into) {
    if (!data || size < 4 || into.pixelFormatType() != kCVPixelFormatType_32BGRA) return false;
    uint8_t* base = into.baseAddress();
    const size_t stride = into.bytesPerRow();
    const auto width = static_cast<JDIMENSION>(into.width());
    const auto height = static_cast<JDIMENSION>(into.height());

    jpeg_decompress_struct info;
    ErrorManager errors;
    installErrorManager(errors, reinterpret_cast<j_common_ptr>(&info));
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    // The sizes must match before any row is decoded, since rows go directly into the buffer and a
    // larger image would run past its end.
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || info.image_width != width || info.image_height != height) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Reading the header chooses a default output colour space, so this override belongs after it
    // and before decompression starts.
    info.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&info);
    if (info.output_width != width || info.output_height != height || info.output_components != 4) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    while (info.output_scanline < info.output_height) {
        // Steps by the buffer's padded stride, not the pixel width: a 100-pixel row holds 400
        // bytes but the next one starts at 448.
        JSAMPROW row = base + stride * info.output_scanline;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
    }
    const bool complete = info.output_scanline == info.output_height;
    // Finishing before all rows are read is itself a fatal libjpeg error, so an incomplete image
    // is only destroyed.
    if (complete) jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    // A full row count is not enough: libjpeg can fill in the missing part of a truncated stream
    // and only warn. The check comes after finishing, so warnings raised there count too.
    return complete && errors.warnings == 0;
}

}  // namespace platform::media
