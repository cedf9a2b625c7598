// Fuzz target: a receiver fed a sequence of packets and sender reports.
//
// Input: one byte of settings (bit 0: unreliable transport, bits 1-3: the
// reorder buffer holds 2^n slots, bit 4: clock rate 0), then records of 8
// bytes: sequence number (2), timestamp (4), milliseconds since the previous
// record (1), flags (1; bit 0: PTS equals DTS, bit 1: a sender report
// instead of a packet, bit 2: build a receiver report after it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtsplib/rtpreceiver/receiver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka;
  if (size < 1) return 0;

  rtpreceiver::SteadyTime now{};
  rtpreceiver::Receiver r;
  r.ClockRate = (data[0] & 0x10) != 0 ? 0 : 90000;
  r.UnrealiableTransport = (data[0] & 1) != 0;
  r.BufferSize = 1 << ((data[0] >> 1) & 7);
  r.Period = std::chrono::hours(1);
  if (!r.Initialize(now)) std::abort();

  uint64_t delivered = 0;
  uint64_t lost = 0;
  for (size_t i = 1; i + 8 <= size; i += 8) {
    const uint8_t* p = data + i;
    now += std::chrono::milliseconds(p[6]);
    const uint32_t ts = (uint32_t{p[2]} << 24) | (uint32_t{p[3]} << 16) | (uint32_t{p[4]} << 8) | p[5];
    if ((p[7] & 2) != 0) {
      rtcp::SenderReport sr;
      sr.NTPTime = uint64_t{ts} << 24;
      sr.RTPTime = ts;
      r.ProcessSenderReport(sr, now);
    } else {
      rtp::Packet pkt;
      pkt.SequenceNumber = static_cast<uint16_t>((p[0] << 8) | p[1]);
      pkt.Timestamp = ts;
      auto out = r.ProcessPacket2(std::move(pkt), now, (p[7] & 1) != 0);
      // Nothing is delivered that was not given: at most the buffer and the packet.
      if (out.Packets.size() > static_cast<size_t>(r.BufferSize) + 1) std::abort();
      delivered += out.Packets.size();
      lost += out.Lost;
    }
    if ((p[7] & 4) != 0) (void)r.Report(now);
    (void)r.PacketNTP(ts);
  }
  if (auto st = r.Stats()) {
    if (st->Received != delivered || st->Lost != lost) std::abort();
  }
  return 0;
}
