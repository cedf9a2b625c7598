// The JSON forms of `Conf` and of its views, compiled once (conf_codec.hpp).
#include "internal/conf/conf_codec.hpp"

VELM_CONF_JSON_INSTANCES(, ::velm::conf::Conf)
VELM_CONF_JSON_INSTANCES(, ::velm::conf::GlobalValues)
VELM_CONF_JSON_INSTANCES(, ::velm::conf::OptionalGlobalValues)

namespace velm::conf {

jsonwrapper::JSON Global::MarshalJSON() const { return jsonwrapper::ToJSON(Values); }

common::Status OptionalGlobal::UnmarshalJSON(const jsonwrapper::JSON& value) {
  OptionalGlobalValues values;
  if (auto st = jsonwrapper::DecodeValue(value, values); !st) return st;
  Values = std::move(values);
  return common::Ok();
}

jsonwrapper::JSON OptionalGlobal::MarshalJSON() const { return jsonwrapper::ToJSON(Values); }

}  // namespace velm::conf
