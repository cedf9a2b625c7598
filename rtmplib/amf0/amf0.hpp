// AMF0 values: the serialisation of RTMP command and data message bodies.
//
// A `Value` is a number, boolean, string, `Object`, `Null`, `Undefined`,
// `ECMAArray` or `StrictArray`; `Data` is the list of values of one body.
// Objects and ECMA arrays keep their entries in order; keys may repeat and
// lookups take the first match.
//
//   auto d = amf0::Unmarshal(body);                 // Result<Data>
//   auto* obj = std::get_if<amf0::Object>(&(*d)[2]);
//   auto app = obj->GetString("app");              // optional view
//
//   amf0::Data out{std::string("_result"), 1.0, amf0::Null{}};
//   auto bytes = out.Marshal();
//
// Decoding reads what any peer sends before it logged in, so it is bounded:
// containers nest at most `MaxDepth` levels, one body decodes to at most
// `MaxValues` values, and every announced count is checked against the bytes
// left before anything is reserved. Other AMF0 markers (dates, long strings,
// references, typed objects) are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace marvoth::amf0 {

// Markers (AMF0 specification, section 2.1).
inline constexpr uint8_t markerNumber = 0;
inline constexpr uint8_t markerBoolean = 1;
inline constexpr uint8_t markerString = 2;
inline constexpr uint8_t markerObject = 3;
inline constexpr uint8_t markerMovieclip = 4;
inline constexpr uint8_t markerNull = 5;
inline constexpr uint8_t markerUndefined = 6;
inline constexpr uint8_t markerReference = 7;
inline constexpr uint8_t markerECMAArray = 8;
inline constexpr uint8_t markerObjectEnd = 9;
inline constexpr uint8_t markerStrictArray = 10;
inline constexpr uint8_t markerDate = 11;
inline constexpr uint8_t markerLongString = 12;
inline constexpr uint8_t markerUnsupported = 13;
inline constexpr uint8_t markerRecordset = 14;
inline constexpr uint8_t markerXMLDocument = 15;
inline constexpr uint8_t markerTypedObject = 16;

// Deepest nesting of containers that decoding accepts (the outermost
// container is level 1).
inline constexpr int MaxDepth = 64;
// Most values (containers, entries' values and array items included) that
// one decoded body may hold.
inline constexpr size_t MaxValues = 65536;

class Value;
struct ObjectEntry;

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
struct Undefined {
  friend bool operator==(const Undefined&, const Undefined&) = default;
};

// Lookups shared by Object and ECMAArray.
class Entries : public std::vector<ObjectEntry> {
 public:
  using std::vector<ObjectEntry>::vector;

  // The value of the first entry with this key (byte for byte), or nullptr.
  [[nodiscard]] const Value* Get(std::string_view key) const;
  // The string of the first entry with this key; nothing when there is no
  // such entry or it holds another kind. Later entries are not looked at.
  [[nodiscard]] std::optional<std::string_view> GetString(std::string_view key) const;
  // The same for numbers.
  [[nodiscard]] std::optional<double> GetFloat64(std::string_view key) const;
};

class Object : public Entries {
 public:
  using Entries::Entries;
};

class ECMAArray : public Entries {
 public:
  using Entries::Entries;
};

class StrictArray : public std::vector<Value> {
 public:
  using std::vector<Value>::vector;
};

using ValueVariant = std::variant<double, bool, std::string, Object, Null, Undefined, ECMAArray, StrictArray>;

class Value : public ValueVariant {
 public:
  using ValueVariant::ValueVariant;
  // Null. (Defined below: the containers' element types must be complete
  // first.)
  Value();
  Value(const char* s);  // NOLINT(google-explicit-constructor)

  // Go-like text of the value, for logs and error messages.
  [[nodiscard]] std::string String() const;
};

struct ObjectEntry {
  std::string Key;
  amf0::Value Value;

  friend bool operator==(const ObjectEntry&, const ObjectEntry&) = default;
};

inline Value::Value() : ValueVariant(Null{}) {}
inline Value::Value(const char* s) : ValueVariant(std::string(s)) {}

inline bool operator==(const Value& a, const Value& b) {
  return static_cast<const ValueVariant&>(a) == static_cast<const ValueVariant&>(b);
}

// The values of one command or data message body.
class Data : public std::vector<Value> {
 public:
  using std::vector<Value>::vector;

  // The encoded length. Fails with "string too long (%d bytes)" for a
  // string or key that the 16-bit length field cannot hold.
  [[nodiscard]] common::Result<size_t> MarshalSize() const;
  // Writes the encoding into `buf`, which holds at least MarshalSize() bytes,
  // and returns the count written. Call MarshalSize first: this does not
  // check lengths.
  size_t MarshalTo(std::span<uint8_t> buf) const;
  // The encoding of all values in order, or MarshalSize's error.
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  // Go-like text of the values.
  [[nodiscard]] std::string String() const;
};

// Decodes values one after another until the bytes are used up; an empty
// input gives no values. Errors: "buffer is too short", "unsupported marker
// 0x%.2x", "object end not found", "AMF0 values nested deeper than %d levels",
// "more than %d AMF0 values". Nothing is returned on error. Strings are
// copies: the result does not refer to the input.
[[nodiscard]] common::Result<Data> Unmarshal(common::ByteView buf);

}  // namespace marvoth::amf0
