// SCTP packets from a peer into an established association, as DTLS hands
// them over. Two associations shake hands in memory; then each record of the
// input (a 2-byte length and that many bytes of chunks) becomes one packet
// to the second of them, behind the common header the association expects
// (ports, its verification tag, the CRC32c), so that the chunks reach
// usrsctp's parsers and ours (DCEP, messages, notifications) instead of
// being dropped at the checksum. TSNs of DATA chunks in the input count from
// the first one the peer would send, so that they land in the window.
// Whatever arrives may end that association and nothing else.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/big_endian.hpp"
#include "webrtclib/sctp/association.hpp"

namespace {

using webrtclib::sctp::Association;

// RFC 9260 appendix A.
uint32_t CRC32c(const uint8_t* data, size_t size) {
  uint32_t crc = 0xffffffff;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78 & (0 - (crc & 1)));
  }
  return ~crc;
}

using common::bigendian::Get32;
using common::bigendian::Put32;

// What usrsctp's callbacks posted to one side, from this thread or from the
// timer thread of the association module (which may still hold it for a
// moment after the association is gone: shared).
struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> functions;
};

// One side: its association and its queue.
struct Side {
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::unique_ptr<Association> sctp;
  Side* peer = nullptr;
  bool connected = false;
  common::Bytes header;      // the common header of the last packet sent
  uint32_t initial_tsn = 0;  // from this side's INIT or INIT ACK
  bool forward = true;       // packets go to the peer

  bool RunOne() {
    std::function<void()> fn;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->functions.empty()) return false;
      fn = std::move(queue->functions.front());
      queue->functions.pop_front();
    }
    fn();
    return true;
  }

  void Sent(common::Bytes packet) {
    if (packet.size() < 12) return;
    header.assign(packet.begin(), packet.begin() + 12);
    // INIT (1) and INIT ACK (2): the initial TSN follows type, flags,
    // length, initiate tag, a_rwnd and the two stream counts.
    if (packet.size() >= 12 + 20 && (packet[12] == 1 || packet[12] == 2)) initial_tsn = Get32(&packet[12 + 16]);
    if (forward && peer->sctp) peer->sctp->ReceivePacket(packet);
  }
};

webrtclib::sctp::Config MakeConfig(Side& side, bool dtls_client) {
  webrtclib::sctp::Config cfg;
  cfg.DTLSClient = dtls_client;
  cfg.Post = [queue = side.queue](std::function<void()> fn) {
    std::lock_guard lock(queue->mutex);
    queue->functions.push_back(std::move(fn));
  };
  cfg.OnPacket = [&side](common::Bytes p) { side.Sent(std::move(p)); };
  cfg.OnConnected = [&side] { side.connected = true; };
  return cfg;
}

// Runs what both sides have queued until nothing is left (or a bound, as
// the timer thread may keep adding).
void Pump(Side& a, Side& b) {
  for (int n = 0; n < 100000; ++n) {
    if (!a.RunOne() && !b.RunOne()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Side a, b;
  a.peer = &b;
  b.peer = &a;
  auto sa = Association::New(MakeConfig(a, true));
  auto sb = Association::New(MakeConfig(b, false));
  if (!sa || !sb) std::abort();
  a.sctp = std::move(*sa);
  b.sctp = std::move(*sb);
  Pump(a, b);
  if (!a.connected || !b.connected || a.header.size() != 12) std::abort();

  // From here on, what reaches b comes from the input; b's answers still
  // reach a, so that b's acknowledgements and aborts are exercised too.
  a.forward = false;
  for (size_t at = 0; at + 2 <= size;) {
    const size_t len = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
    common::Bytes packet(a.header);
    packet.insert(packet.end(), data + at + 2, data + at + 2 + len);
    at += 2 + len;
    // DATA (0) and I-DATA (64) chunks: the TSN is relative.
    for (size_t c = 12; c + 8 <= packet.size();) {
      const size_t chunk_len = size_t{packet[c + 2]} << 8 | packet[c + 3];
      if ((packet[c] == 0 || packet[c] == 64) && chunk_len >= 8) {
        Put32(&packet[c + 4], Get32(&packet[c + 4]) + a.initial_tsn);
      }
      if (chunk_len < 4) break;
      c += (chunk_len + 3) & ~size_t{3};
    }
    Put32(&packet[8], 0);
    const uint32_t crc = CRC32c(packet.data(), packet.size());
    for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(crc >> (8 * i));  // least significant first
    b.sctp->ReceivePacket(packet);
    Pump(a, b);
  }
  b.sctp.reset();
  a.sctp.reset();
  Pump(a, b);
  return 0;
}
