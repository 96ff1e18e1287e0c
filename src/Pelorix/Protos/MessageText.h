#pragma once
// Text forms of schema messages for log lines. Nothing parses them back.
//
// textForm(message): the full type name, ":", a line break, then the message in the protobuf text
// format (fields by proto name in number order, defaults left out, enums by value name). An enum
// number that names no value prints as "UNRECOGNIZED(n)". Secrets print as "<redacted>":
// ICEServer.credential, pelorix.Room.turn_password and SignalResponse.refresh_token. The SDP of a
// SessionDescription prints as its length, "<N bytes>" (it holds the ICE password).
// VideoLayer, AddTrackRequest, TrackInfo and SubscribedQuality print their one-line description
// instead.
//
// Any thread may call these.

#include <string>

#include <google/protobuf/message.h>

#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"

namespace pelorix {

inline constexpr const char* kRedacted = "<redacted>";

std::string textForm(const google::protobuf::Message& message);

// "UNRECOGNIZED(n)" for a number that names no value of the enum.
std::string unrecognizedText(int number);

// Lower-camel-case value names as log lines print them.
std::string description(TrackType value);
std::string description(TrackSource value);
std::string description(VideoQuality value);

std::string description(const VideoLayer& layer);
std::string description(const AddTrackRequest& request);
std::string description(const TrackInfo& info);
std::string description(const SubscribedQuality& quality);

}  // namespace pelorix
