// Where the HTTP server records its connections into capture files when
// `DumpPackets` is on (the packet dumper's layers).
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "internal/netconn/conn.hpp"

namespace velm::protocols::httpp::detail {

// The listener whose accepted connections are each recorded into a capture
// file named after `prefix`.
[[nodiscard]] std::unique_ptr<netconn::Listener> CaptureListener(std::unique_ptr<netconn::Listener> ln,
                                                                 const std::string& prefix);

// Prepares a server TLS context so that captured connections also record
// their TLS secrets.
void PrepareCapture(SSL_CTX* ctx);

}  // namespace velm::protocols::httpp::detail
