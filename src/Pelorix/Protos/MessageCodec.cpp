/*
 * Moves schema messages between memory and their binary or JSON form through the protobuf runtime.
 * Both decoders take the same path: clear the target, parse into it, and on failure clear it
 * again, fill the error text if one was asked for and return false.
 */
#include "Pelorix/Protos/MessageCodec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/json_util.h>

namespace pelorix {

bool decodeBinaryInto(google::protobuf::Message& out, std::string_view bytes, std::string* error) {
  out.Clear();
  // The stream below takes its size as an int, so a longer input has to be turned away before the
  // cast.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    if (error) *error = "input too large for " + out.GetDescriptor()->full_name();
    return false;
  }
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  // The runtime counts the levels below the outermost message; ours count the outermost too.
  in.SetRecursionLimit(kNestingLimit - 1);
  // Parsing can also stop early at a stray end-group tag without reporting failure; the second
  // test catches that. "Partial" means unset required fields are no error.
  if (!out.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    out.Clear();
    if (error) *error = "invalid binary encoding of " + out.GetDescriptor()->full_name();
    return false;
  }
  return true;
}

bool decodeJsonInto(google::protobuf::Message& out, std::string_view json, std::string* error) {
  out.Clear();
  google::protobuf::util::JsonParseOptions options;  // unknown names fail
  const auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &out, options);
  if (!status.ok()) {
    out.Clear();
    if (error) {
      *error = "invalid JSON for " + out.GetDescriptor()->full_name() + ": " +
               std::string(status.message());
    }
    return false;
  }
  return true;
}

std::string encodeJson(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  (void)google::protobuf::util::MessageToJsonString(message, &out, options);
  return out;
}

}  // namespace pelorix
