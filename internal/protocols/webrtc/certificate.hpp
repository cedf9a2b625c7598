// The certificate with which every DTLS endpoint of this process
// authenticates: a self-signed ECDSA P-256 pair made on first use and kept
// for the life of the process (peers check it by the fingerprint that the
// descriptions carry, so a fresh one per process is enough).
#pragma once

#include <memory>

#include "common/error.hpp"
#include "webrtclib/dtls/certificate.hpp"

namespace velm::protocols::webrtc {

// The process's certificate; the same one on every call. Fails with
// OpenSSL's error when it cannot be made.
[[nodiscard]] common::Result<std::shared_ptr<const webrtclib::dtls::Certificate>> processCertificate();

}  // namespace velm::protocols::webrtc
