/*
 * Turns JSON text into ordered values and back, and words the errors of the header's decoders.
 * Parse lets the library build key-sorted objects under a depth limit, then Convert moves that
 * tree into the ordered type through AppendMember. Dump writes text again, and EscapeHTML works on
 * text already written. The helpers in detail extend the key path as decoding descends and put it
 * into the messages.
 */
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

namespace velm::conf::jsonwrapper {

namespace {

// Thrown by the parser callback to stop parsing at once, and caught in Parse. It is no library
// exception, so it needs its own handler.
struct TooDeep {};

// The parsed value in the ordered form. Objects are filled without searching
// their keys, which are unique in the source.
JSON Convert(nlohmann::json&& in) {
  switch (in.type()) {
    case nlohmann::json::value_t::object: {
      JSON out = JSON::object();
      // The recursion goes as deep as the value nests, which the limit in Parse bounds.
      for (auto it = in.begin(); it != in.end(); ++it) AppendMember(out, it.key(), Convert(std::move(*it)));
      return out;
    }
    case nlohmann::json::value_t::array: {
      JSON out = JSON::array();
      for (auto& e : in) out.push_back(Convert(std::move(e)));
      return out;
    }
    case nlohmann::json::value_t::string: return JSON(std::move(in.get_ref<std::string&>()));
    case nlohmann::json::value_t::boolean: return JSON(in.get<bool>());
    // Signed and unsigned numbers stay apart: 9223372036854775808 arrives unsigned and must remain
    // so for the range check of an int64 field to refuse it.
    case nlohmann::json::value_t::number_integer: return JSON(in.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return JSON(in.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return JSON(in.get<double>());
    default: return JSON(nullptr);
  }
}

}  // namespace

common::Result<JSON> Parse(std::string_view text) {
  // Parsed into key-sorted objects first: they find keys in logarithmic time,
  // so a body with many keys costs no more than its size.
  try {
    const nlohmann::json::parser_callback_t limit = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      // The outermost array or object opens at depth 0, so the 1000th opens at 999 and passes, and
      // the 1001st opens at 1000 and throws.
      if (depth >= MaxDepth) throw TooDeep{};
      return true;
    };
    return Convert(nlohmann::json::parse(text.begin(), text.end(), limit));
  } catch (const TooDeep&) {
    return common::Fail("json: exceeded max depth");
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (const size_t close = what.find("] "); !what.empty() && what[0] == '[' && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    // The view points into the exception, so the message is built while the handler still holds
    // it.
    return common::Fail(common::Sprintf("json: %s", what));
  }
}

void AppendMember(JSON& object, std::string key, JSON value) {
  // Throws unless the value is already an object; null is not turned into one.
  auto& members = object.get_ref<JSON::object_t&>();
  // The base vector's emplace_back skips the key search of the ordered map's own emplace, which
  // would make filling an object quadratic. A repeated key would be stored twice.
  members.JSON::object_t::Container::emplace_back(std::move(key), std::move(value));
}

// No indent, and valid non-ASCII characters stay as they are. The replace handler is needed
// because the default one throws on invalid UTF-8.
std::string Dump(const JSON& value) { return value.dump(-1, ' ', false, JSON::error_handler_t::replace); }

std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Quote(std::string_view text) { return Dump(JSON(std::string(text))); }

std::string EscapeHTML(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (size_t i = 0; i < json_text.size(); i++) {
    const char c = json_text[i];
    switch (c) {
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    // U+2028 and U+2029: E2 80 A8 and E2 80 A9.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < json_text.size() &&
        static_cast<unsigned char>(json_text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(json_text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(json_text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(json_text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // With the loop's own step this passes the three bytes of the character. A sequence cut off
      // by the end of the text fails the length test and is copied byte by byte.
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

namespace detail {

// With "items[1]" and "y" the result is "items[1].y"; at the root the path is empty and no dot is
// written.
std::string KeyPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

std::string IndexPath(std::string_view path, size_t index) { return common::Sprintf("%s[%d]", path, index); }

std::string ShortName(std::string name) {
  // A template name stays whole, since its last "::" may lie inside the arguments: "a::B<c::D>"
  // would be cut to "D>".
  if (name.find('<') != std::string::npos) return name;
  const size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

common::Error TypeError(const JSON& value, std::string_view path, std::string_view type) {
  std::string kind;
  switch (value.type()) {
    case JSON::value_t::string: kind = "string"; break;
    case JSON::value_t::boolean: kind = "bool"; break;
    case JSON::value_t::array: kind = "array"; break;
    case JSON::value_t::object: kind = "object"; break;
    case JSON::value_t::null: kind = "null"; break;
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float: kind = "number " + Dump(value); break;
    default: kind = "value"; break;
  }
  if (path.empty()) return common::Error(common::Sprintf("json: cannot unmarshal %s into value of type %s", kind, type));
  return common::Error(common::Sprintf("json: cannot unmarshal %s into field %s of type %s", kind, path, type));
}

common::Error UnknownField(std::string_view path, std::string_view key) {
  return common::Error(common::Sprintf("json: unknown field %q", KeyPath(path, key)));
}

common::Error NilSlice(std::string_view path) {
  if (path.empty()) return common::Error("cannot set slice to nil");
  return common::Error(common::Sprintf("cannot set slice %q to nil", path));
}

}  // namespace detail
}  // namespace velm::conf::jsonwrapper
