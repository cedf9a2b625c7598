// Fuzz target: RTCP compound packet reading, strict and tolerant; packets
// that read and can be written read back to the same packets, and a
// transport-wide feedback that reads has a status for every packet it counts
// and a delta for every received one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtcpunmarshaler/unmarshal.hpp"

namespace {

void CheckRoundTrip(const std::vector<rivelka::rtcp::Packet>& pkts) {
  // Writing may refuse what was read (an SR whose padding leaves profile
  // extensions that are not whole words); what it writes must read back.
  auto out = rivelka::rtcp::Marshal(pkts);
  if (!out) return;
  auto back = rivelka::rtcp::Unmarshal(*out);
  if (!back || *back != pkts) std::abort();
}

void CheckFeedback(const std::vector<rivelka::rtcp::Packet>& pkts) {
  using rivelka::rtcp::PacketStatus;
  for (const auto& p : pkts) {
    const auto* fb = std::get_if<rivelka::rtcp::TransportWideFeedback>(&p);
    if (fb == nullptr) continue;
    const auto statuses = fb->Statuses();
    if (statuses.size() != fb->PacketStatusCount) std::abort();
    size_t received = 0;
    for (auto s : statuses) received += s != PacketStatus::NotReceived;
    if (received != fb->RecvDeltas.size()) std::abort();
    // Writing what was read never fails: the record is consistent.
    if (!fb->Marshal()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::ByteView in(data, size);
  auto strict = rivelka::rtcp::Unmarshal(in);
  if (strict) {
    CheckRoundTrip(*strict);
    CheckFeedback(*strict);
  }
  auto tolerant = rivelka::rtcpunmarshaler::Unmarshal(in);
  if (strict && !tolerant) std::abort();
  if (tolerant) CheckRoundTrip(*tolerant);
  return 0;
}
