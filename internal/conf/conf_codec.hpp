// The JSON and environment forms of the configuration records, compiled
// once.
//
// Decoding, encoding and the environment overrides are generic templates
// (jsonwrapper, env); instantiated for `Conf` and `Path`, whose field tables
// hold hundreds of rows, they are large. This header declares those
// instantiations so that a file that decodes, writes or overrides a
// configuration (`jsonwrapper::Decode(text, conf)`, `jsonwrapper::ToJSON(conf)`,
// `env::LoadWithEnv(env, "RTSP", conf)`) links against the one copy compiled in
// conf_json.cpp, path_json.cpp and conf_env.cpp instead of compiling its own.
// Include it wherever those calls are made on the configuration records.
#pragma once

#include <string>
#include <string_view>

#include "internal/conf/conf.hpp"
#include "internal/conf/env/env.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/path.hpp"

// Declares (with `extern`) or defines (without) the instantiations for one
// record type.
#define VELM_CONF_JSON_INSTANCES(EXTERN, T)                                                                         \
  namespace velm::conf::jsonwrapper {                                                                               \
  EXTERN template JSON ToJSON<T>(const T&);                                                                         \
  namespace detail {                                                                                                \
  EXTERN template common::Status DecodeAt<T>(const JSON&, T&, std::string_view);                                    \
  }                                                                                                                 \
  }
#define VELM_CONF_ENV_INSTANCES(EXTERN, T)                                                                          \
  namespace velm::conf::env::detail {                                                                               \
  EXTERN template common::Status LoadAt<T>(const Table&, const std::string&, T&);                                   \
  }

VELM_CONF_JSON_INSTANCES(extern, ::velm::conf::Path)
VELM_CONF_JSON_INSTANCES(extern, ::velm::conf::OptionalPathValues)
VELM_CONF_JSON_INSTANCES(extern, ::velm::conf::Conf)
VELM_CONF_JSON_INSTANCES(extern, ::velm::conf::GlobalValues)
VELM_CONF_JSON_INSTANCES(extern, ::velm::conf::OptionalGlobalValues)
VELM_CONF_ENV_INSTANCES(extern, ::velm::conf::Path)
VELM_CONF_ENV_INSTANCES(extern, ::velm::conf::OptionalPathValues)
VELM_CONF_ENV_INSTANCES(extern, ::velm::conf::Conf)
