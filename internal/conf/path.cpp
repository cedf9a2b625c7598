#include "internal/conf/path.hpp"

#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

namespace velm::conf {

common::Status OptionalPath::UnmarshalJSON(const jsonwrapper::JSON& value) {
  OptionalPathValues values;
  if (auto st = jsonwrapper::DecodeValue(value, values); !st) return st;
  Values = std::move(values);
  return common::Ok();
}

jsonwrapper::JSON OptionalPath::MarshalJSON() const { return jsonwrapper::ToJSON(Values); }

common::Status OptionalPath::UnmarshalEnv(const env::Table& env, std::string_view prefix) {
  return env::LoadWithEnv(env, prefix, Values);
}

}  // namespace velm::conf
