/*
 * Turns the text after a header name into a method and the fields of a caller's record.
 * ReadAuthMethod goes first and leaves in `rest` a view that ReadAuthParams can then parse, so the
 * header value must outlive both steps.
 */
#include "rtsplib/headers/auth_params.hpp"

#include <algorithm>

#include "rtsplib/headers/key_val.hpp"

namespace rivelka::headers::detail {

common::Result<AuthMethod> ReadAuthMethod(const base::HeaderValue& v, std::string_view& rest) {
  auto text = SingleValue(v);
  if (!text) return common::Fail(text.error());
  return SplitAuthMethod(*text, rest);
}

common::Result<bool> ReadAuthParams(std::string_view text, std::span<const AuthParam> params) {
  auto kvs = KeyValParse(text, ',');
  if (!kvs) return common::Fail(kvs.error());
  // The type of the field pointer alone marks a parameter as required: a plain string counts, an
  // optional does not.
  const auto required = std::count_if(params.begin(), params.end(), [](const AuthParam& p) {
    return std::holds_alternative<std::string*>(p.field);
  });
  // With "realm" and "nonce" required and only "realm" in the text, this ends at 1 against 2 and
  // the result is false, not an error.
  ptrdiff_t found = 0;
  for (const auto& [k, val] : *kvs) {
    const auto p = std::find_if(params.begin(), params.end(), [&k = k](const AuthParam& p) { return p.key == k; });
    if (p == params.end()) continue;
    if (auto* s = std::get_if<std::string*>(&p->field)) {
      **s = val;
      ++found;
    } else if (auto* o = std::get_if<std::optional<std::string>*>(&p->field)) {
      **o = val;
    } else {
      auto a = ParseAuthAlgorithm(val);
      if (!a) return common::Fail(a.error());
      *std::get<std::optional<AuthAlgorithm>*>(p->field) = *a;
    }
  }
  // Keys are unique in the map, so as many hits as required parameters are
  // all of them.
  return found == required;
}

}  // namespace rivelka::headers::detail
