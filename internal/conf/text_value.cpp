/*
 * Carries setting values from JSON or an environment variable into a caller's field. The Unmarshal
 * functions work on a local value first, so the field changes only after decoding and checking
 * have succeeded. Their environment forms build a JSON text and call the JSON forms, so both
 * sources obey the same rules.
 */
#include "internal/conf/text_value.hpp"

#include "internal/conf/env/env.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

namespace velm::conf::detail {

common::Result<std::string> DecodeText(const JSON& value) {
  std::string text;
  if (auto st = jsonwrapper::DecodeValue(value, text); !st) return common::Fail(st.error());
  return text;
}

common::Result<JSON> EnvJSON(std::string_view value) {
  std::string quoted;
  // Two more bytes for the quotes.
  quoted.reserve(value.size() + 2);
  quoted += '"';
  quoted += value;
  quoted += '"';
  return jsonwrapper::Parse(quoted);
}

JSON EnvListJSON(std::string_view value) {
  JSON out = JSON::array();
  // Parts become JSON texts directly, without parsing, so quotes and backslashes in them need no
  // escaping.
  for (std::string& part : env::Split(value)) out.push_back(std::move(part));
  return out;
}

common::Status UnmarshalTextJSON(const JSON& value, std::string& out, CheckFn check) {
  auto text = DecodeText(value);
  if (!text) return common::Fail(text.error());
  // The check may rewrite the text in place, so it has to run before the move.
  if (auto st = check(*text); !st) return st;
  out = std::move(*text);
  return common::Ok();
}

common::Status UnmarshalTextEnv(std::string_view value, std::string& out, CheckFn check) {
  auto json = EnvJSON(value);
  if (!json) return common::Fail(json.error());
  return UnmarshalTextJSON(*json, out, check);
}

common::Status UnmarshalWordJSON(const JSON& value, int& out, FromWordFn from) {
  auto text = DecodeText(value);
  if (!text) return common::Fail(text.error());
  auto v = from(*text);
  if (!v) return common::Fail(v.error());
  out = *v;
  return common::Ok();
}

common::Status UnmarshalWordEnv(std::string_view value, int& out, FromWordFn from) {
  auto json = EnvJSON(value);
  if (!json) return common::Fail(json.error());
  return UnmarshalWordJSON(*json, out, from);
}

}  // namespace velm::conf::detail
