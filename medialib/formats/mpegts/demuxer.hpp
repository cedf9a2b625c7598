// The MPEG-TS demuxer: 188-byte packets in from a byte source, the PAT, PMT
// and PES of the stream out, one item per call.
//
//   Demuxer dem(source);
//   for (;;) {
//     auto d = dem.NextData();
//     if (!d) {
//       if (d.error().Is(ErrNoMorePackets)) break;   // the input ended
//       ...                                          // damaged input: log, go on
//       continue;
//     }
//     if (d->PES) use(d->PID, d->PES->Header, d->PES->Payload);
//   }
//
// Each packet is one read of exactly PacketSize bytes (a source that returns
// less is read again until the packet is whole); the source is expected to
// be aligned on packets already. A PacketSource instead lends the demuxer
// each packet in place, which saves copying it. PMT PIDs are learnt from
// the PAT, so a stream without PAT yields no PMT. Sections are assembled on the PAT and
// PMT PIDs only; the other PIDs below 0x20 (CAT, DVB service information)
// are skipped, and every other PID is taken to carry PES.
//
// A PES is handed out once complete: when its PES_packet_length is reached,
// else when the next PES of its PID starts, else at the end of the input,
// where every PES still being assembled is handed out (oldest first) before
// ErrNoMorePackets. Its payload is a slice of a buffer assembled for that PES
// alone, which the caller may keep.
//
// Damaged input comes back as an error item and reading goes on: packets
// that do not parse, sections with a bad CRC, continuity-counter gaps (which
// drop the PES or section being assembled on that PID), PES with a bad header
// or fewer bytes than their length announces, a PES of more than MaxPESSize
// bytes ("PES too big"; the rest of it is skipped) and more than
// MaxBufferedPESSize bytes held over all PIDs. A failure of the source comes
// back wrapping the source's error ("unable to read packet: %w"); the end of
// the input (ErrEOF, or ErrUnexpectedEOF within a packet) is not an error.
// Not safe for concurrent use.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "medialib/formats/mpegts/packet.hpp"
#include "medialib/formats/mpegts/pes.hpp"
#include "medialib/formats/mpegts/psi.hpp"

namespace pelkora::mpegts {

// The input has ended and everything assembled has been handed out.
inline constexpr common::ErrorKind ErrNoMorePackets{"no more packets"};

// Largest PES that is assembled, header included (a video PES carries no
// length, so only this bounds it).
inline constexpr size_t MaxPESSize = 8 * 1024 * 1024;
// Largest sum of the PES being assembled on all PIDs at once.
inline constexpr size_t MaxBufferedPESSize = 64 * 1024 * 1024;

struct DemuxerPES {
  PESHeader Header;
  common::SharedBytes Payload;  // the bytes after the header
};

// One demultiplexed item: exactly one of PAT, PMT and PES is set.
struct DemuxerData {
  uint16_t PID = 0;
  std::optional<PATData> PAT;
  std::optional<PMTData> PMT;
  std::optional<DemuxerPES> PES;
};

// A source of whole packets, each lent in place: the PacketSize bytes stay
// valid until the next call. Fails as a common::Reader does (ErrEOF at the
// end, ErrUnexpectedEOF within a packet, else the source's failure).
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  [[nodiscard]] virtual common::Result<const uint8_t*> NextPacket() = 0;
};

class Demuxer {
 public:
  // The source is not owned and must outlive the demuxer.
  explicit Demuxer(common::Reader& r);
  explicit Demuxer(PacketSource& src);

  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // The next item, an error about damaged input (call again to go on), an
  // error wrapping the source's failure, or ErrNoMorePackets.
  [[nodiscard]] common::Result<DemuxerData> NextData();

 private:
  struct PESBuffer {
    common::Bytes data;
    bool open = false;
    bool lengthKnown = false;
    size_t expected = 0;  // 6 + PES_packet_length, or 0 when unbounded
    uint64_t seq = 0;     // order of the PES starts, for the final flush
    size_t lastSize = 0;  // of the last PES handed out, for the next one's room
    size_t reserved = 0;  // room reserved for this PES, counted in reserved_
  };
  struct SectionBuffer {
    common::Bytes data;
    bool open = false;
  };

  // The next packet: lent by the packet source, or read into packet_.
  [[nodiscard]] common::Result<common::ByteView> ReadPacket();
  void ProcessPacket(common::ByteView packet);
  void HandleSectionPacket(uint16_t pid, const Packet& p);
  void ParseSections(uint16_t pid, SectionBuffer& b);
  void HandleSection(uint16_t pid, common::ByteView section);
  void HandlePESPacket(uint16_t pid, const Packet& p);
  void AppendPES(uint16_t pid, PESBuffer& b, common::ByteView payload);
  // Reserves room for a PES of `size` bytes, while all such room stays
  // within MaxBufferedPESSize.
  void Reserve(PESBuffer& b, size_t size);
  void Unreserve(PESBuffer& b);
  void FinishPES(uint16_t pid, PESBuffer& b);
  void DiscardPES(PESBuffer& b);
  // Drops whatever is being assembled on the PID.
  void Discard(uint16_t pid);
  void FlushAll();
  void Push(common::Error err) { ready_.emplace_back(common::Fail(std::move(err))); }

  common::Reader* r_ = nullptr;  // not owned
  PacketSource* src_ = nullptr;  // not owned; when set, r_ is not used
  std::array<uint8_t, PacketSize> packet_{};
  std::deque<common::Result<DemuxerData>> ready_;
  std::bitset<PIDNull + 1> pmtPIDs_;
  std::array<int8_t, PIDNull + 1> cc_;  // the last continuity counter of each PID, -1 before any
  std::map<uint16_t, PESBuffer> pes_;
  std::map<uint16_t, SectionBuffer> sections_;
  size_t buffered_ = 0;  // bytes in all open PES
  size_t reserved_ = 0;  // room reserved ahead in open PES (growing one byte by byte would copy it many times)
  uint64_t nextSeq_ = 0;
  bool ended_ = false;
};

}  // namespace pelkora::mpegts
