// What a client's setup and requests carry into a session, on arbitrary
// bytes: the PATH option read as the path and query (never an empty path,
// never one with a leading or trailing "/"), an authorization token read as
// credentials (never an error), and a "WT-Available-Protocols" value read
// as the draft to speak (none, or one of ours).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/servers/moq/server.hpp"
#include "internal/servers/moq/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace moq = velm::servers::moq;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = moq::pathFromSetupOption(text); p) {
    if (p->Name.empty() || p->Name.front() == '/' || p->Name.back() == '/') __builtin_trap();
  }
  velm::protocols::moq::parameter::AuthorizationToken t;
  t.TokenValue.assign(data, data + size);
  velm::protocols::moq::parameter::Parameters ps;
  ps.emplace_back(std::move(t));
  if (moq::credentialsFromAuthorizationToken(ps) == nullptr) __builtin_trap();
  const std::string version = moq::selectMoqtVersion(text);
  const auto& ours = moq::supportedMoqtVersions();
  if (!version.empty() && std::find(ours.begin(), ours.end(), version) == ours.end()) __builtin_trap();
  return 0;
}
