#include "internal/protocols/httpp/capture.hpp"

namespace velm::protocols::httpp::detail {

// The packet dumper is not part of this build yet: connections are served
// without a capture.
std::unique_ptr<netconn::Listener> CaptureListener(std::unique_ptr<netconn::Listener> ln, const std::string&) {
  return ln;
}

void PrepareCapture(SSL_CTX*) {}

}  // namespace velm::protocols::httpp::detail
