/*
 * Compares and hashes protobuf messages of one type through reflection, without code for each
 * schema type. A comparison starts in messagesEqual, which settles the oneofs, sends each
 * remaining field through fieldsEqual to the map, repeated or singular path, and ends with the
 * unknown fields. Sub-messages on those paths come back to messagesEqual, so the recursion follows
 * the nesting of the data. Hashing takes a separate route over the serialized bytes. No state is
 * kept between calls.
 */
#include "Pelorix/Protos/MessageEquality.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>

#include "Pelorix/Protos/IPCMessage.pb.h"

namespace pelorix {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Unknown fields have no descriptor to walk, so their serialized bytes are compared. The order in
// which they were received therefore counts: fields 20 then 21 differ from 21 then 20. The early
// return spares the common case two serializations.
bool unknownFieldsEqual(const Message& a, const Message& b) {
  const auto& ua = a.GetReflection()->GetUnknownFields(a);
  const auto& ub = b.GetReflection()->GetUnknownFields(b);
  if (ua.empty() && ub.empty()) return true;
  std::string sa, sb;
  ua.SerializeToString(&sa);
  ub.SerializeToString(&sb);
  return sa == sb;
}

template <class T>
bool floatingEqual(T x, T y) {
  return x == y;  // NaN unequal to everything, -0 == 0
}

// Reads one non-repeated field from both sides; mapsEqual also calls it with two map entries as
// the messages. The scalar getters return the default for an unset field, so presence is tested
// for sub-messages alone.
bool singularEqual(const Message& a, const Message& b, const FieldDescriptor* f) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return ra->GetInt32(a, f) == rb->GetInt32(b, f);
    case FieldDescriptor::CPPTYPE_INT64: return ra->GetInt64(a, f) == rb->GetInt64(b, f);
    case FieldDescriptor::CPPTYPE_UINT32: return ra->GetUInt32(a, f) == rb->GetUInt32(b, f);
    case FieldDescriptor::CPPTYPE_UINT64: return ra->GetUInt64(a, f) == rb->GetUInt64(b, f);
    case FieldDescriptor::CPPTYPE_BOOL: return ra->GetBool(a, f) == rb->GetBool(b, f);
    // The raw number is read, so values that the enum does not name are still compared exactly.
    case FieldDescriptor::CPPTYPE_ENUM: return ra->GetEnumValue(a, f) == rb->GetEnumValue(b, f);
    case FieldDescriptor::CPPTYPE_FLOAT: return floatingEqual(ra->GetFloat(a, f), rb->GetFloat(b, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return floatingEqual(ra->GetDouble(a, f), rb->GetDouble(b, f));
    case FieldDescriptor::CPPTYPE_STRING: {
      // Scratch space that the getter fills only when the field is not stored as a std::string. It
      // must outlive the comparison, as the returned reference may point into it.
      std::string sa, sb;
      return ra->GetStringReference(a, f, &sa) == rb->GetStringReference(b, f, &sb);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // One side set and the other unset is a difference even if the set one is empty; both unset
      // is equal, and only two set messages are compared by content.
      const bool ha = ra->HasField(a, f), hb = rb->HasField(b, f);
      if (ha != hb) return false;
      return !ha || messagesEqual(ra->GetMessage(a, f), rb->GetMessage(b, f));
    }
  }
  return false;
}

// The index must be valid in both messages; fieldsEqual compares the sizes before it calls this.
// Elements have no presence, so sub-messages go straight to messagesEqual.
bool repeatedElementEqual(const Message& a, const Message& b, const FieldDescriptor* f, int i) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return ra->GetRepeatedInt32(a, f, i) == rb->GetRepeatedInt32(b, f, i);
    case FieldDescriptor::CPPTYPE_INT64:
      return ra->GetRepeatedInt64(a, f, i) == rb->GetRepeatedInt64(b, f, i);
    case FieldDescriptor::CPPTYPE_UINT32:
      return ra->GetRepeatedUInt32(a, f, i) == rb->GetRepeatedUInt32(b, f, i);
    case FieldDescriptor::CPPTYPE_UINT64:
      return ra->GetRepeatedUInt64(a, f, i) == rb->GetRepeatedUInt64(b, f, i);
    case FieldDescriptor::CPPTYPE_BOOL:
      return ra->GetRepeatedBool(a, f, i) == rb->GetRepeatedBool(b, f, i);
    case FieldDescriptor::CPPTYPE_ENUM:
      return ra->GetRepeatedEnumValue(a, f, i) == rb->GetRepeatedEnumValue(b, f, i);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return floatingEqual(ra->GetRepeatedFloat(a, f, i), rb->GetRepeatedFloat(b, f, i));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return floatingEqual(ra->GetRepeatedDouble(a, f, i), rb->GetRepeatedDouble(b, f, i));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string sa, sb;
      return ra->GetRepeatedStringReference(a, f, i, &sa) ==
             rb->GetRepeatedStringReference(b, f, i, &sb);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return messagesEqual(ra->GetRepeatedMessage(a, f, i), rb->GetRepeatedMessage(b, f, i));
  }
  return false;
}

// Map entries of one map, keyed by the key's binary form; the schema's maps have scalar keys.
std::vector<std::pair<std::string, const Message*>> mapEntries(const Message& m,
                                                               const FieldDescriptor* f) {
  // Reflection shows a map as a repeated field of key/value entries in no dependable order. The
  // result holds pointers to those entries, so the message must stay alive and unchanged while it
  // is used.
  const Reflection* r = m.GetReflection();
  const FieldDescriptor* keyField = f->message_type()->map_key();
  std::vector<std::pair<std::string, const Message*>> out;
  const int n = r->FieldSize(m, f);
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    const Message& entry = r->GetRepeatedMessage(m, f, i);
    const Reflection* er = entry.GetReflection();
    std::string key;
    // Integer keys become decimal text, so 10 sorts before 9. That does no harm: the order only
    // has to be the same for both maps, and different keys of one type give different texts.
    switch (keyField->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: key = er->GetString(entry, keyField); break;
      case FieldDescriptor::CPPTYPE_INT32: key = std::to_string(er->GetInt32(entry, keyField)); break;
      case FieldDescriptor::CPPTYPE_INT64: key = std::to_string(er->GetInt64(entry, keyField)); break;
      case FieldDescriptor::CPPTYPE_UINT32: key = std::to_string(er->GetUInt32(entry, keyField)); break;
      case FieldDescriptor::CPPTYPE_UINT64: key = std::to_string(er->GetUInt64(entry, keyField)); break;
      case FieldDescriptor::CPPTYPE_BOOL: key.assign(1, er->GetBool(entry, keyField) ? '1' : '0'); break;
      default: break;
    }
    out.emplace_back(std::move(key), &entry);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  return out;
}

// With both lists sorted by key, equal maps line up index by index. {1: a, 2: b} against {1: a, 3:
// b} passes index 0 and fails on the key at index 1.
bool mapsEqual(const Message& a, const Message& b, const FieldDescriptor* f) {
  const auto ea = mapEntries(a, f);
  const auto eb = mapEntries(b, f);
  // Also keeps the index within the second list in the loop below.
  if (ea.size() != eb.size()) return false;
  const FieldDescriptor* valueField = f->message_type()->map_value();
  for (std::size_t i = 0; i < ea.size(); ++i) {
    if (ea[i].first != eb[i].first) return false;
    if (!singularEqual(*ea[i].second, *eb[i].second, valueField)) return false;
  }
  return true;
}

bool fieldsEqual(const Message& a, const Message& b, const FieldDescriptor* f) {
  // Must come before the repeated test: a map field counts as repeated too, and would there be
  // compared in entry order, making equal maps differ.
  if (f->is_map()) return mapsEqual(a, b, f);
  if (f->is_repeated()) {
    const int n = a.GetReflection()->FieldSize(a, f);
    if (n != b.GetReflection()->FieldSize(b, f)) return false;
    for (int i = 0; i < n; ++i) {
      if (!repeatedElementEqual(a, b, f, i)) return false;
    }
    return true;
  }
  return singularEqual(a, b, f);
}

}  // namespace

bool messagesEqual(const Message& a, const Message& b) {
  const auto* d = a.GetDescriptor();
  // The field descriptors taken from the first message are used with the second one's reflection
  // below, which is valid only when both share one descriptor.
  if (d != b.GetDescriptor()) return false;
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  // Without this pass, one side holding a member and the other side none could pass as equal,
  // since the field loop looks only at the member the first message holds. The descriptor is null
  // when no member is set, so two empty oneofs match.
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    const auto* oneof = d->oneof_decl(i);
    // A synthetic oneof merely wraps a proto3 optional field; the loop below treats that as an
    // ordinary field.
    if (oneof->is_synthetic()) continue;
    const FieldDescriptor* fa = ra->GetOneofFieldDescriptor(a, oneof);
    const FieldDescriptor* fb = rb->GetOneofFieldDescriptor(b, oneof);
    if (fa != fb) return false;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (const auto* oneof = f->real_containing_oneof()) {
      // Both hold the same member (checked above); skip the members neither holds.
      if (ra->GetOneofFieldDescriptor(a, oneof) != f) continue;
    }
    if (!fieldsEqual(a, b, f)) return false;
  }
  return unknownFieldsEqual(a, b);
}

std::size_t messageHash(const Message& message) {
  std::string bytes;
  {
    // The inner scope matters: the coded stream writes into a buffer larger than needed and trims
    // the string when it is destroyed. Both streams must be gone before the bytes are hashed.
    google::protobuf::io::StringOutputStream out(&bytes);
    google::protobuf::io::CodedOutputStream coded(&out);
    // Sorts map entries by key, so two maps with the same content give the same bytes whatever
    // order they were filled in.
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  // The type name is mixed in because the bytes do not tell the type: empty messages of two types
  // both serialize to nothing.
  return std::hash<std::string_view>{}(std::string_view(bytes)) ^
         std::hash<std::string_view>{}(message.GetDescriptor()->full_name());
}

}  // namespace pelorix

// These types sit in the global namespace, where argument-dependent lookup does not find the
// operator template in pelorix; the plain overloads make == work on them everywhere.
bool operator==(const IPCMessage& a, const IPCMessage& b) { return pelorix::messagesEqual(a, b); }
bool operator==(const IPCMessage_Buffer& a, const IPCMessage_Buffer& b) {
  return pelorix::messagesEqual(a, b);
}
bool operator==(const IPCMessage_Buffer_Video& a, const IPCMessage_Buffer_Video& b) {
  return pelorix::messagesEqual(a, b);
}
bool operator==(const IPCMessage_Buffer_AudioApp& a, const IPCMessage_Buffer_AudioApp& b) {
  return pelorix::messagesEqual(a, b);
}
bool operator==(const IPCMessage_Buffer_AudioMic& a, const IPCMessage_Buffer_AudioMic& b) {
  return pelorix::messagesEqual(a, b);
}
