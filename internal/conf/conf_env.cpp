// The environment overrides of the configuration records, compiled once
// (conf_codec.hpp).
#include "internal/conf/conf_codec.hpp"

VELM_CONF_ENV_INSTANCES(, ::velm::conf::Path)
VELM_CONF_ENV_INSTANCES(, ::velm::conf::OptionalPathValues)
VELM_CONF_ENV_INSTANCES(, ::velm::conf::Conf)

namespace velm::conf {

common::Status OptionalPath::UnmarshalEnv(const env::Table& env, std::string_view prefix) {
  return env::LoadWithEnv(env, prefix, Values);
}

}  // namespace velm::conf
