/*
 * Turns a numeric pixel-format code into the name of its constant, for text such as logs or
 * messages. All the data sits in one constexpr array of code and name pairs, which both functions
 * read and neither changes, so calls need no set-up, no lock and no particular order. One function
 * hands out the whole array as a view, and the other walks it until a code matches. The array size
 * is written out as 91: a longer list does not compile, while a shorter one would be filled up
 * with entries of code 0 and an empty name.
 */
#include "platform/media/PixelFormat.h"

#include <array>

namespace platform::media {
namespace {

// Codes of the platform's pixel-format constants, in the order of their names' table.
constexpr std::array<PixelFormatName, 91> kTable{{
    {843264056u, "kCVPixelFormatType_TwoComponent8"},                                 // '2C08'
    {843264102u, "kCVPixelFormatType_TwoComponent32Float"},                           // '2C0f'
    {843264104u, "kCVPixelFormatType_TwoComponent16Half"},                            // '2C0h'
    {843264310u, "kCVPixelFormatType_TwoComponent16"},                                // '2C16'
    {1278226488u, "kCVPixelFormatType_OneComponent8"},                                // 'L008'
    {1278226534u, "kCVPixelFormatType_OneComponent32Float"},                          // 'L00f'
    {1278226536u, "kCVPixelFormatType_OneComponent16Half"},                           // 'L00h'
    {1278226742u, "kCVPixelFormatType_OneComponent16"},                               // 'L016'
    {1278226738u, "kCVPixelFormatType_OneComponent12"},                               // 'L012'
    {1278226736u, "kCVPixelFormatType_OneComponent10"},                               // 'L010'
    {762869298u, "kCVPixelFormatType_Lossy_422YpCbCr10PackedBiPlanarVideoRange"},     // '-xv2'
    {758674992u, "kCVPixelFormatType_Lossy_420YpCbCr8BiPlanarVideoRange"},            // '-8v0'
    {758670896u, "kCVPixelFormatType_Lossy_420YpCbCr8BiPlanarFullRange"},             // '-8f0'
    {762869296u, "kCVPixelFormatType_Lossy_420YpCbCr10PackedBiPlanarVideoRange"},     // '-xv0'
    {759318337u, "kCVPixelFormatType_Lossy_32BGRA"},                                  // '-BGA'
    {645428786u, "kCVPixelFormatType_Lossless_422YpCbCr10PackedBiPlanarVideoRange"},  // '&xv2'
    {641234480u, "kCVPixelFormatType_Lossless_420YpCbCr8BiPlanarVideoRange"},         // '&8v0'
    {641230384u, "kCVPixelFormatType_Lossless_420YpCbCr8BiPlanarFullRange"},          // '&8f0'
    {645428784u, "kCVPixelFormatType_Lossless_420YpCbCr10PackedBiPlanarVideoRange"},  // '&xv0'
    {641877825u, "kCVPixelFormatType_Lossless_32BGRA"},                               // '&BGA'
    {1717856627u, "kCVPixelFormatType_DisparityFloat32"},                             // 'fdis'
    {1751411059u, "kCVPixelFormatType_DisparityFloat16"},                             // 'hdis'
    {1717855600u, "kCVPixelFormatType_DepthFloat32"},                                 // 'fdep'
    {1751410032u, "kCVPixelFormatType_DepthFloat16"},                                 // 'hdep'
    {1815162994u, "kCVPixelFormatType_ARGB2101010LEPacked"},                          // 'l10r'
    {40u, "kCVPixelFormatType_8IndexedGray_WhiteIsZero"},
    {8u, "kCVPixelFormatType_8Indexed"},
    {1815491698u, "kCVPixelFormatType_64RGBALE"},                    // 'l64r'
    {1380411457u, "kCVPixelFormatType_64RGBAHalf"},                  // 'RGhA'
    {1651521076u, "kCVPixelFormatType_64RGBA_DownscaledProResRAW"},  // 'bp64'
    {1647719521u, "kCVPixelFormatType_64ARGB"},                      // 'b64a'
    {36u, "kCVPixelFormatType_4IndexedGray_WhiteIsZero"},
    {4u, "kCVPixelFormatType_4Indexed"},
    {1647589490u, "kCVPixelFormatType_48RGB"},                                // 'b48r'
    {875836534u, "kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange"},          // '444v'
    {875836518u, "kCVPixelFormatType_444YpCbCr8BiPlanarFullRange"},           // '444f'
    {1983066168u, "kCVPixelFormatType_444YpCbCr8"},                           // 'v308'
    {1932812659u, "kCVPixelFormatType_444YpCbCr16VideoRange_16A_TriPlanar"},  // 's4as'
    {1937126452u, "kCVPixelFormatType_444YpCbCr16BiPlanarVideoRange"},        // 'sv44'
    {2016687156u, "kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange"},        // 'x444'
    {2019963956u, "kCVPixelFormatType_444YpCbCr10BiPlanarFullRange"},         // 'xf44'
    {1983131952u, "kCVPixelFormatType_444YpCbCr10"},                          // 'v410'
    {1916022840u, "kCVPixelFormatType_4444YpCbCrA8R"},                        // 'r408'
    {1983131704u, "kCVPixelFormatType_4444YpCbCrA8"},                         // 'v408'
    {2033463352u, "kCVPixelFormatType_4444AYpCbCr8"},                         // 'y408'
    {2033463606u, "kCVPixelFormatType_4444AYpCbCr16"},                        // 'y416'
    {2037741158u, "kCVPixelFormatType_422YpCbCr8FullRange"},                  // 'yuvf'
    {875704950u, "kCVPixelFormatType_422YpCbCr8BiPlanarVideoRange"},          // '422v'
    {875704934u, "kCVPixelFormatType_422YpCbCr8BiPlanarFullRange"},           // '422f'
    {2037741171u, "kCVPixelFormatType_422YpCbCr8_yuvs"},                      // 'yuvs'
    {846624121u, "kCVPixelFormatType_422YpCbCr8"},                            // '2vuy'
    {1937125938u, "kCVPixelFormatType_422YpCbCr16BiPlanarVideoRange"},        // 'sv22'
    {1983000886u, "kCVPixelFormatType_422YpCbCr16"},                          // 'v216'
    {2016686642u, "kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange"},        // 'x422'
    {2019963442u, "kCVPixelFormatType_422YpCbCr10BiPlanarFullRange"},         // 'xf22'
    {1983000880u, "kCVPixelFormatType_422YpCbCr10"},                          // 'v210'
    {1630697081u, "kCVPixelFormatType_422YpCbCr_4A_8BiPlanar"},               // 'a2vy'
    {1982882104u, "kCVPixelFormatType_420YpCbCr8VideoRange_8A_TriPlanar"},    // 'v0a8'
    {1714696752u, "kCVPixelFormatType_420YpCbCr8PlanarFullRange"},            // 'f420'
    {2033463856u, "kCVPixelFormatType_420YpCbCr8Planar"},                     // 'y420'
    {875704438u, "kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange"},          // '420v'
    {875704422u, "kCVPixelFormatType_420YpCbCr8BiPlanarFullRange"},           // '420f'
    {2016686640u, "kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange"},        // 'x420'
    {2019963440u, "kCVPixelFormatType_420YpCbCr10BiPlanarFullRange"},         // 'xf20'
    {1999908973u, "kCVPixelFormatType_40ARGBLEWideGamutPremultiplied"},       // 'w40m'
    {1999908961u, "kCVPixelFormatType_40ARGBLEWideGamut"},                    // 'w40a'
    {1380401729u, "kCVPixelFormatType_32RGBA"},                               // 'RGBA'
    {1111970369u, "kCVPixelFormatType_32BGRA"},                               // 'BGRA'
    {32u, "kCVPixelFormatType_32ARGB"},
    {1647522401u, "kCVPixelFormatType_32AlphaGray"},             // 'b32a'
    {1094862674u, "kCVPixelFormatType_32ABGR"},                  // 'ABGR'
    {1999843442u, "kCVPixelFormatType_30RGBLEPackedWideGamut"},  // 'w30r'
    {1378955371u, "kCVPixelFormatType_30RGB"},                   // 'R10k'
    {34u, "kCVPixelFormatType_2IndexedGray_WhiteIsZero"},
    {2u, "kCVPixelFormatType_2Indexed"},
    {24u, "kCVPixelFormatType_24RGB"},
    {842285639u, "kCVPixelFormatType_24BGR"},  // '24BG'
    {1u, "kCVPixelFormatType_1Monochrome"},
    {33u, "kCVPixelFormatType_1IndexedGray_WhiteIsZero"},
    {1651519798u, "kCVPixelFormatType_16VersatileBayer"},  // 'bp16'
    {1278555701u, "kCVPixelFormatType_16LE565"},           // 'L565'
    {1278555441u, "kCVPixelFormatType_16LE5551"},          // 'L551'
    {1278555445u, "kCVPixelFormatType_16LE555"},           // 'L555'
    {1647392359u, "kCVPixelFormatType_16Gray"},            // 'b16g'
    {1110783541u, "kCVPixelFormatType_16BE565"},           // 'B565'
    {16u, "kCVPixelFormatType_16BE555"},
    {1919379252u, "kCVPixelFormatType_14Bayer_RGGB"},  // 'rgg4'
    {1735549492u, "kCVPixelFormatType_14Bayer_GRBG"},  // 'grb4'
    {1734505012u, "kCVPixelFormatType_14Bayer_GBRG"},  // 'gbr4'
    {1650943796u, "kCVPixelFormatType_14Bayer_BGGR"},  // 'bgg4'
    {1380410945u, "kCVPixelFormatType_128RGBAFloat"},  // 'RGfA'
}};

}  // namespace

// The view points at the static array itself, so it stays valid until the process ends and a
// caller may keep it without copying. The entries follow the order of the names, not of the codes:
// 1278226742 stands before 1278226738, for example. A caller that wants a binary search by code
// has to sort a copy first.
std::span<const PixelFormatName> pixelFormatNameTable() {
    // The array converts to a span of its 91 entries without copying them. This works without a
    // dangling pointer because kTable has static storage; a local array returned this way would be
    // gone before the caller read it.
    return kTable;
}

// The code is compared as a whole 32-bit number, with the first character in the highest byte. For
// 'BGRA' the bytes are 0x42, 0x47, 0x52 and 0x41, which make 1111970369 and find
// kCVPixelFormatType_32BGRA. Byte order therefore matters: 'RGBA' read backwards is 'ABGR', which
// is also in the table, so a swapped code can return the name of a different format instead of
// nothing. Some formats have small plain numbers as codes, such as 24 for
// kCVPixelFormatType_24RGB, and these must not be built from characters.
std::optional<std::string_view> pixelFormatName(OSType code) {
    // A linear scan is needed because the codes are not sorted. It costs at most 91 comparisons,
    // and the first match wins, so a second entry with the same code would never be reached here,
    // though it would still show up in the span from pixelFormatNameTable.
    for (const auto& entry : kTable) {
        // The returned string_view refers to a string literal, so it outlives the call and nothing
        // is allocated. Keep literals in the table: a name built at run time would need an owner
        // that lives as long as the views handed out.
        if (entry.code == code) return entry.name;
    }
    // An unknown code gives an empty optional, not an empty name, so the caller can tell the two
    // apart and print the number instead. Code 3, for instance, passes every entry and ends here.
    return std::nullopt;
}

}  // namespace platform::media
