/*
 * Reads and writes the session identifier and its optional timeout. The identifier is stored
 * before the list is parsed, so a failed read can still change it.
 */
#include "rtsplib/headers/session.hpp"

#include "common/format.hpp"
#include "rtsplib/headers/key_val.hpp"

namespace rivelka::headers {

common::Status Session::Unmarshal(const base::HeaderValue& v) {
  auto text = SingleValue(v);
  if (!text) return common::Fail(text.error());
  const size_t semi = text->find(';');
  if (semi == std::string_view::npos) {
    Session = std::string(*text);
    return common::Ok();
  }
  Session = std::string(text->substr(0, semi));
  // Trimmed here because the list reader drops blanks only after a separator it has consumed
  // itself; otherwise the key would be " timeout" and not be found.
  auto kvs = KeyValParse(TrimLeftBlanks(text->substr(semi + 1)), ';');
  if (!kvs) return common::Fail(kvs.error());
  if (auto it = kvs->find("timeout"); it != kvs->end()) {
    auto n = ParseUint(it->second, 32);
    if (!n) return common::Fail(n.error());
    Timeout = static_cast<uint32_t>(*n);
  }
  return common::Ok();
}

base::HeaderValue Session::Marshal() const {
  if (!Timeout) return {Session};
  return {common::Sprintf("%s;timeout=%d", Session, *Timeout)};
}

}  // namespace rivelka::headers
