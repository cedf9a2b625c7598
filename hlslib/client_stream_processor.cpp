#include "hlslib/client_internal.hpp"

namespace sundrel {

namespace {

// Until the container processors exist, a stream ends the client at once.
class UnavailableProcessor final : public ClientRunnable {
 public:
  common::Task<common::Status> run() override { co_return common::Fail("segment processing is not available"); }
};

}  // namespace

std::shared_ptr<ClientRunnable> newClientStreamProcessor(ClientStreamProcessorParams) {
  return std::make_shared<UnavailableProcessor>();
}

}  // namespace sundrel
