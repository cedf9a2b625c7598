// Datagrams from a peer into a DTLS server and a DTLS client: each record of
// the input is a 2-byte length and that many bytes, one datagram each. What
// the engines do with them must stay within their states; nothing they
// answer may exceed the MTU.
#include <cstdint>
#include <cstdlib>

#include "webrtclib/dtls/engine.hpp"
#include "webrtclib/dtls/test_certificate.hpp"

namespace {

const std::shared_ptr<const webrtclib::dtls::Certificate>& Cert() {
  static const auto cert = webrtclib::dtls::testing::MakeCertificate();
  return cert;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace webrtclib::dtls;
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (const Role role : {Role::Server, Role::Client}) {
    Config cfg;
    cfg.Certificate = Cert();
    cfg.Role = role;
    cfg.RemoteFingerprint = Cert()->Fingerprint();
    auto e = Engine::New(cfg);
    if (!e) std::abort();
    (*e)->Start(now);
    (void)(*e)->TakeDatagrams();
    for (size_t at = 0; at + 2 <= size;) {
      const size_t len = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
      (*e)->Receive({data + at + 2, len}, now);
      at += 2 + len;
      for (const auto& d : (*e)->TakeDatagrams()) {
        if (d.size() > cfg.MTU) std::abort();
      }
      (void)(*e)->TakeData();
    }
    (*e)->HandleTimeout(now + std::chrono::seconds(2));
    (*e)->Close();
  }
  return 0;
}
