#include "internal/stream/offline_sub_stream.hpp"

#include "internal/stream/stream.hpp"

namespace velm::stream {

common::Result<std::shared_ptr<rivelka::description::Session>> BuildOfflineDesc(const Stream&) {
  return common::Fail("always-available streams are not supported yet");
}

common::Status MediasAreCompatible(const rivelka::description::Session&, const rivelka::description::Session&) {
  return common::Ok();
}

common::Result<std::unique_ptr<OfflineSubStream>> OfflineSubStream::Start(Stream&) {
  return common::Fail("always-available streams are not supported yet");
}

}  // namespace velm::stream
