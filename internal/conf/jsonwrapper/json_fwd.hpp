// The JSON value type of the configuration, declared without the whole JSON
// library, for headers whose types read and write themselves as JSON.
//
// Objects keep their keys in insertion order, so that records are written in
// the order of their fields.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace velm::conf::jsonwrapper {

using JSON = nlohmann::ordered_json;

}  // namespace velm::conf::jsonwrapper
