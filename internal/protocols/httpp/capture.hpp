// Where the HTTP server records its connections into capture files when
// `DumpPackets` is on (the packet dumper's layers).
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "internal/netconn/conn.hpp"
#include "internal/tls/conn.hpp"

namespace velm::protocols::httpp::detail {

// The listener whose accepted connections are each recorded into a capture
// file named after `prefix`.
[[nodiscard]] std::unique_ptr<netconn::Listener> CaptureListener(std::unique_ptr<netconn::Listener> ln,
                                                                 const std::string& prefix);

// Prepares a server TLS context so that captured connections also record
// their TLS secrets.
void PrepareCapture(SSL_CTX* ctx);

// Before a TLS handshake over a captured connection: its secrets go into
// the capture, and its frames wait for them.
void AttachTLSCapture(tls::Conn& tls);
// After the handshake, whatever its outcome: the held frames follow.
void ReleaseTLSCapture(tls::Conn& tls);

}  // namespace velm::protocols::httpp::detail
