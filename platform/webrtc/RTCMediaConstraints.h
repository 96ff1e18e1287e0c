/*
 * Names common constraint keys and the two boolean texts, and holds constraints as two maps sorted
 * by key, one mandatory and one optional. A key can occur once in each map but not twice in the
 * same one, since a map has one value per key.
 */
#pragma once
// Mandatory and optional media constraints (key/value texts): a plain value.

#include <map>
#include <string>

namespace platform::webrtc {

inline constexpr const char* kRTCMediaConstraintsValueTrue = "true";
inline constexpr const char* kRTCMediaConstraintsValueFalse = "false";
inline constexpr const char* kRTCMediaConstraintsIceRestart = "IceRestart";
inline constexpr const char* kRTCMediaConstraintsOfferToReceiveAudio = "OfferToReceiveAudio";
inline constexpr const char* kRTCMediaConstraintsOfferToReceiveVideo = "OfferToReceiveVideo";
inline constexpr const char* kRTCMediaConstraintsVoiceActivityDetection = "VoiceActivityDetection";
inline constexpr const char* kRTCMediaConstraintsDtlsSrtpKeyAgreement = "DtlsSrtpKeyAgreement";

struct RTCMediaConstraints {
  std::map<std::string, std::string> mandatory;
  std::map<std::string, std::string> optional;

  RTCMediaConstraints() = default;
  RTCMediaConstraints(std::map<std::string, std::string> mandatoryConstraints,
                      std::map<std::string, std::string> optionalConstraints)
      : mandatory(std::move(mandatoryConstraints)), optional(std::move(optionalConstraints)) {}

  // Texts are compared exactly, so "true" and "TRUE" make two constraint sets unequal.
  bool operator==(const RTCMediaConstraints&) const = default;
};

}  // namespace platform::webrtc
