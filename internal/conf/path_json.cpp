// The JSON forms of `Path` and of path entries, compiled once
// (conf_codec.hpp).
#include "internal/conf/conf_codec.hpp"

VELM_CONF_JSON_INSTANCES(, ::velm::conf::Path)
VELM_CONF_JSON_INSTANCES(, ::velm::conf::OptionalPathValues)

namespace velm::conf {

common::Status OptionalPath::UnmarshalJSON(const jsonwrapper::JSON& value) {
  OptionalPathValues values;
  if (auto st = jsonwrapper::DecodeValue(value, values); !st) return st;
  Values = std::move(values);
  return common::Ok();
}

jsonwrapper::JSON OptionalPath::MarshalJSON() const { return jsonwrapper::ToJSON(Values); }

}  // namespace velm::conf
