/*
 * Converts ICE candidates between the WebRTC type, the SDK's own struct and JSON text. Both
 * directions check for valid UTF-8 before the JSON library sees the text, so bad bytes surface as
 * the SDK's conversion error. Reading then checks one key at a time and throws a decoding error at
 * the first that does not fit, so a result is returned only when complete.
 */
#include "Pelorix/Extensions/IceCandidate.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "Pelorix/Types/Errors.h"

namespace pelorix::sdk {

namespace {

// The lead byte gives the sequence length and the top bits of the code point, and each
// continuation byte adds six more. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
// C0 80 yields 0, which fits in one byte, and is refused as overlong.
bool isValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so that index must exist: E2 82 alone gives 0
    // + 2 >= 2 and is refused.
    if (i + extra >= s.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

IceCandidate::IceCandidate(const platform::webrtc::RTCIceCandidate& candidate)
    : sdp(candidate.sdp), sdpMLineIndex(candidate.sdpMLineIndex), sdpMid(candidate.sdpMid) {}

std::string IceCandidate::toJsonString() const {
  // dump() throws the library's own exception on invalid UTF-8; checking first lets callers see an
  // InternalError instead.
  if (!isValidUtf8(sdp) || (sdpMid && !isValidUtf8(*sdpMid))) {
    throw InternalError::convert("Failed to convert Data to String");
  }
  // Handed to the encoder in the order sdpMLineIndex, sdpMid, candidate (keys keep that order).
  nlohmann::ordered_json json;
  json["sdpMLineIndex"] = sdpMLineIndex;
  // An absent mid is left out rather than written as null; reading accepts either form.
  if (sdpMid) json["sdpMid"] = *sdpMid;
  json["candidate"] = sdp;
  return json.dump();
}

IceCandidate IceCandidate::fromJsonString(const std::string& text) {
  if (!isValidUtf8(text)) throw InternalError::convert("Failed to convert String to Data");
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into the SDK's error.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) throw IceCandidateDecodingError("the data is not valid JSON");
  if (!json.is_object()) throw IceCandidateDecodingError("expected a JSON object");

  IceCandidate result;
  const auto candidate = json.find("candidate");
  // The candidate is checked before the index, so text lacking both keys reports this one.
  if (candidate == json.end()) throw IceCandidateDecodingError("missing key \"candidate\"");
  if (!candidate->is_string()) throw IceCandidateDecodingError("\"candidate\" is not a string");
  result.sdp = candidate->get<std::string>();

  const auto index = json.find("sdpMLineIndex");
  if (index == json.end()) throw IceCandidateDecodingError("missing key \"sdpMLineIndex\"");
  constexpr auto lo = std::numeric_limits<int32_t>::min();
  constexpr auto hi = std::numeric_limits<int32_t>::max();
  if (index->is_number_integer()) {
    // The parser stores non-negative integers as unsigned and negative ones as signed. 2147483648
    // is refused here, before narrowing could wrap it, while -1 takes the signed branch and is
    // accepted.
    if (index->is_number_unsigned()) {
      const auto v = index->get<uint64_t>();
      if (v > static_cast<uint64_t>(hi)) throw IceCandidateDecodingError("\"sdpMLineIndex\" does not fit Int32");
      result.sdpMLineIndex = static_cast<int32_t>(v);
    } else {
      const auto v = index->get<int64_t>();
      if (v < lo || v > hi) throw IceCandidateDecodingError("\"sdpMLineIndex\" does not fit Int32");
      result.sdpMLineIndex = static_cast<int32_t>(v);
    }
  } else if (index->is_number_float()) {
    // A whole number written with a fraction ("1.0") reads as that integer, like the platform's
    // decoder; anything else is refused.
    const auto v = index->get<double>();
    // The range test comes first because converting an out-of-range double to an integer is
    // undefined. 1.5 is in range but truncates to 1, differs from it and is refused.
    if (!(v >= lo && v <= hi) || v != static_cast<double>(static_cast<int64_t>(v))) {
      throw IceCandidateDecodingError("\"sdpMLineIndex\" does not fit Int32");
    }
    result.sdpMLineIndex = static_cast<int32_t>(v);
  } else {
    throw IceCandidateDecodingError("\"sdpMLineIndex\" is not a number");
  }

  const auto mid = json.find("sdpMid");
  // A null mid counts as missing; an empty string is kept as a value.
  if (mid != json.end() && !mid->is_null()) {
    if (!mid->is_string()) throw IceCandidateDecodingError("\"sdpMid\" is not a string");
    result.sdpMid = mid->get<std::string>();
  }
  return result;
}

// Decoding errors pass through to the caller unchanged.
platform::webrtc::RTCIceCandidate rtcIceCandidateFromJsonString(const std::string& text) {
  auto c = IceCandidate::fromJsonString(text);
  return platform::webrtc::RTCIceCandidate(c.sdp, c.sdpMLineIndex, c.sdpMid);
}

}  // namespace pelorix::sdk
