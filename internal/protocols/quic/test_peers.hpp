// Helpers of the QUIC tests: a self-signed certificate and addresses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "internal/protocols/quic/credentials.hpp"
#include "internal/protocols/tls/tls.hpp"

namespace velm::protocols::quic::testing {

// A fresh ECDSA P-256 pair of the program's template, valid for 14 days.
inline std::shared_ptr<const tls::Certificate> TestCertificate() {
  const uint8_t serial[] = {0x42};
  auto pem = tls::MakeSelfSigned(std::chrono::hours(24 * 14), serial);
  EXPECT_TRUE(pem);
  auto cert = tls::Certificate::FromPEM(pem->Cert, pem->Key);
  EXPECT_TRUE(cert);
  return *cert;
}

}  // namespace velm::protocols::quic::testing
