#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform::media {

using OSType = uint32_t;

// The four-character code of a text such as "BGRA" (first character in the highest byte).
constexpr OSType fourCharCode(const char (&code)[5]) {
    return (static_cast<OSType>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<OSType>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<OSType>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<OSType>(static_cast<unsigned char>(code[3]));
}

// Pixel-format codes that CVPixelBuffer can allocate (the full set of known codes is in the name
// table below).
inline constexpr OSType kCVPixelFormatType_32ARGB = 32;
inline constexpr OSType kCVPixelFormatType_24RGB = 24;
inline constexpr OSType kCVPixelFormatType_24BGR = fourCharCode("24BG");
inline constexpr OSType kCVPixelFormatType_32BGRA = fourCharCode("BGRA");
inline constexpr OSType kCVPixelFormatType_32ABGR = fourCharCode("ABGR");
inline constexpr OSType kCVPixelFormatType_32RGBA = fourCharCode("RGBA");
inline constexpr OSType kCVPixelFormatType_OneComponent8 = fourCharCode("L008");
inline constexpr OSType kCVPixelFormatType_OneComponent16Half = fourCharCode("L00h");
inline constexpr OSType kCVPixelFormatType_OneComponent32Float = fourCharCode("L00f");
inline constexpr OSType kCVPixelFormatType_DepthFloat16 = fourCharCode("hdep");
inline constexpr OSType kCVPixelFormatType_DepthFloat32 = fourCharCode("fdep");
inline constexpr OSType kCVPixelFormatType_DisparityFloat16 = fourCharCode("hdis");
inline constexpr OSType kCVPixelFormatType_DisparityFloat32 = fourCharCode("fdis");
// Bi-planar 4:2:0 (NV12): a luma plane and an interleaved CbCr plane.
inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = fourCharCode("420v");
inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = fourCharCode("420f");
// Tri-planar 4:2:0 (I420): Y, Cb and Cr planes.
inline constexpr OSType kCVPixelFormatType_420YpCbCr8Planar = fourCharCode("y420");
inline constexpr OSType kCVPixelFormatType_420YpCbCr8PlanarFullRange = fourCharCode("f420");

struct PixelFormatName {
    OSType code;
    std::string_view name;
};

// Every known pixel-format code with the name of its constant ("kCVPixelFormatType_32BGRA").
std::span<const PixelFormatName> pixelFormatNameTable();
// The constant name of a code; nothing for a code not in the table.
std::optional<std::string_view> pixelFormatName(OSType code);

}  // namespace platform::media
