/*
 * Renders schema messages as text for logs. textForm gives four message types a hand-written
 * one-line description and sends the others to one shared protobuf text printer, set up on first
 * use with custom printers for enums, secrets and session descriptions. When one of the four types
 * is nested in another message, that printer calls back into textForm, so it reads the same at any
 * depth.
 */
#include "Pelorix/Protos/MessageText.h"

#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

namespace pelorix {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::TextFormat;

const char* boolText(bool b) { return b ? "true" : "false"; }

// Prints an enum number that names no value as UNRECOGNIZED(n). The runtime hands such a number
// over with its decimal digits as the name; a value name never starts with a digit or '-'.
class ValuePrinter : public TextFormat::FastFieldValuePrinter {
 public:
  void PrintEnum(int32_t value, const std::string& name,
                 TextFormat::BaseTextGenerator* generator) const override {
    // A number such as 7 without a name arrives as "7" and prints as UNRECOGNIZED(7); the sign
    // test covers negative numbers.
    if (name.empty() || name[0] == '-' || (name[0] >= '0' && name[0] <= '9')) {
      generator->PrintString(unrecognizedText(value));
    } else {
      generator->PrintString(name);
    }
  }
};

// Ignores the value altogether, so not even its length shows. The quotes keep the output shaped
// like a string field.
class RedactedPrinter : public ValuePrinter {
 public:
  void PrintString(const std::string&, TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString("\"");
    generator->PrintString(kRedacted);
    generator->PrintString("\"");
  }
};

// A session description's SDP holds the ICE password and the DTLS fingerprint: only its length.
class LengthPrinter : public ValuePrinter {
 public:
  void PrintString(const std::string& value, TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString("\"<" + std::to_string(value.size()) + " bytes>\"");
  }
};

// Prints the one-line description of the four messages that have one, inside their braces.
class DescriptionPrinter : public TextFormat::MessagePrinter {
 public:
  // Relies on textForm answering for these types before it reaches the printer. A type registered
  // in makePrinter but missing from the casts in textForm would make the two call each other
  // without end.
  void Print(const Message& message, bool, TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(textForm(message));
    generator->PrintString("\n");
  }
};

// The name must match the schema's proto name. An unknown name gives null, for which no printer
// can be registered.
const FieldDescriptor* secretField(const google::protobuf::Descriptor* d, const char* name) {
  return d->FindFieldByName(name);
}

std::unique_ptr<TextFormat::Printer> makePrinter() {
  auto printer = std::make_unique<TextFormat::Printer>();
  // The text printer takes ownership of this object.
  printer->SetDefaultFieldValuePrinter(new ValuePrinter());
  for (const FieldDescriptor* f : {secretField(ICEServer::descriptor(), "credential"),
                                   secretField(Room::descriptor(), "turn_password"),
                                   secretField(SignalResponse::descriptor(), "refresh_token")}) {
    // Each field needs an object of its own, because the text printer owns and deletes what is
    // registered. When registration returns false, ownership stays here and the object has to be
    // deleted.
    auto* p = new RedactedPrinter();
    if (!printer->RegisterFieldValuePrinter(f, p)) delete p;
  }
  if (auto* p = new LengthPrinter(); !printer->RegisterFieldValuePrinter(secretField(SessionDescription::descriptor(), "sdp"), p)) {
    delete p;
  }
  for (const auto* d : {VideoLayer::descriptor(), AddTrackRequest::descriptor(),
                        TrackInfo::descriptor(), SubscribedQuality::descriptor()}) {
    auto* p = new DescriptionPrinter();
    if (!printer->RegisterMessagePrinter(d, p)) delete p;
  }
  return printer;
}

// Built by the first caller, with later and concurrent callers sharing it; handing it out as const
// keeps the registrations fixed from then on.
const TextFormat::Printer& printer() {
  static const std::unique_ptr<TextFormat::Printer> instance = makePrinter();
  return *instance;
}

template <class E>
std::string enumName(E value, const char* const* names, int count) {
  // The enum's number is the index into the names. The range check makes negative or newer numbers
  // print as unrecognized instead of reading outside the array.
  const int n = static_cast<int>(value);
  if (n >= 0 && n < count) return names[n];
  return unrecognizedText(n);
}

}  // namespace

std::string unrecognizedText(int number) {
  return "UNRECOGNIZED(" + std::to_string(number) + ")";
}

std::string description(TrackType value) {
  // Entries stand in the order of the enum's numbers, and the count passed below must equal their
  // number. With three names, number 3 prints as UNRECOGNIZED(3) until both are extended.
  static const char* const names[] = {"audio", "video", "data"};
  return enumName(value, names, 3);
}

std::string description(TrackSource value) {
  static const char* const names[] = {"unknown", "camera", "microphone", "screenShare",
                                      "screenShareAudio"};
  return enumName(value, names, 5);
}

std::string description(VideoQuality value) {
  static const char* const names[] = {"low", "medium", "high", "off"};
  return enumName(value, names, 4);
}

// Gives for example "VideoLayer(quality: high, dimensions: 1280x720, bitrate: 1700000)".
std::string description(const VideoLayer& layer) {
  return "VideoLayer(quality: " + description(layer.quality()) +
         ", dimensions: " + std::to_string(layer.width()) + "x" + std::to_string(layer.height()) +
         ", bitrate: " + std::to_string(layer.bitrate()) + ")";
}

// Unlike the protobuf text format, fields at their default are printed too, so an unset size shows
// as width: 0, height: 0.
std::string description(const AddTrackRequest& r) {
  return "AddTrackRequest(cid: " + r.cid() + ", name: " + r.name() +
         ", type: " + description(r.type()) + ", source: " + description(r.source()) +
         ", width: " + std::to_string(r.width()) + ", height: " + std::to_string(r.height()) +
         ", muted: " + boolText(r.muted()) + ")";
}

std::string description(const TrackInfo& t) {
  return "TrackInfo(sid: " + t.sid() + ", name: " + t.name() +
         ", type: " + description(t.type()) + ", source: " + description(t.source()) +
         ", width: " + std::to_string(t.width()) + ", height: " + std::to_string(t.height()) +
         ", muted: " + boolText(t.muted()) + ")";
}

std::string description(const SubscribedQuality& q) {
  return "SubscribedQuality(quality: " + description(q.quality()) +
         ", enabled: " + boolText(q.enabled()) + ")";
}

std::string textForm(const Message& message) {
  // These four return without the type name line that other messages get, as their description
  // already begins with the type.
  if (const auto* m = dynamic_cast<const VideoLayer*>(&message)) return description(*m);
  if (const auto* m = dynamic_cast<const AddTrackRequest*>(&message)) return description(*m);
  if (const auto* m = dynamic_cast<const TrackInfo*>(&message)) return description(*m);
  if (const auto* m = dynamic_cast<const SubscribedQuality*>(&message)) return description(*m);
  std::string body;
  printer().PrintToString(message, &body);
  return message.GetDescriptor()->full_name() + ":\n" + body;
}

}  // namespace pelorix
