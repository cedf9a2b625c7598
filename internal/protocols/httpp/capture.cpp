/*
 * Forwards the HTTP server's capture steps to the packet dumper: a listener is wrapped, a TLS
 * context prepared, and each TLS connection attached before its handshake and released after it;
 * both do nothing when FindCapture finds no capture below.
 */
#include "internal/protocols/httpp/capture.hpp"

#include "internal/packetdumper/packetdumper.hpp"

namespace velm::protocols::httpp::detail {

std::unique_ptr<netconn::Listener> CaptureListener(std::unique_ptr<netconn::Listener> ln, const std::string& prefix) {
  return std::make_unique<packetdumper::Listener>(std::move(ln), prefix);
}

void PrepareCapture(SSL_CTX* ctx) { packetdumper::InstallKeyLog(ctx); }

void AttachTLSCapture(tls::Conn& tls) {
  if (auto* cap = packetdumper::FindCapture(&tls.Next())) packetdumper::AttachKeyLog(tls.NativeHandle(), cap);
}

void ReleaseTLSCapture(tls::Conn& tls) {
  if (auto* cap = packetdumper::FindCapture(&tls.Next())) cap->ReleaseHeld();
}

}  // namespace velm::protocols::httpp::detail
