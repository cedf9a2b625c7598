#include "internal/defs/record_json.hpp"

#include "internal/conf/conf_codec.hpp"

namespace velm::defs {

JSON TimeJSON(const common::LocalTime& t) {
  if (t == ZeroTime()) return "0001-01-01T00:00:00Z";
  return t.RFC3339Nano();
}

JSON TimeJSON(const std::optional<common::LocalTime>& t) { return t ? TimeJSON(*t) : JSON(nullptr); }

namespace fields {

JSON ValueJSON(const common::UUID& id) { return id.String(); }

JSON ValueJSON(const common::LocalTime& t) { return TimeJSON(t); }

JSON ValueJSON(const conf::Path& p) { return conf::jsonwrapper::ToJSON(p); }

JSON ValueJSON(const conf::ForwardDest& d) { return conf::jsonwrapper::ToJSON(d); }

namespace detail {

void AppendJSONString(std::string& out, std::string_view s) {
  // Printable ASCII without quotes or backslashes is written as it is; any
  // other text takes the dump's own escaping and replacement.
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out += conf::jsonwrapper::Quote(s);
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

void AppendJSONDump(std::string& out, const JSON& v) { out += conf::jsonwrapper::Dump(v); }

}  // namespace detail

}  // namespace fields

}  // namespace velm::defs
