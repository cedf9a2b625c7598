#include "medialib/formats/mpegts/demuxer.hpp"

#include <algorithm>
#include <vector>

#include "common/format.hpp"

namespace pelkora::mpegts {
namespace {

// PIDs below this one, the PAT and PMT apart, carry tables that the demuxer
// does not read (CAT, TSDT, DVB service information).
constexpr uint16_t FirstPESPID = 0x20;
// A PMT PID may be any PID from here on (ISO/IEC 13818-1 table 2-3).
constexpr uint16_t FirstPMTPID = 0x10;

}  // namespace

Demuxer::Demuxer(common::Reader& r) : r_(&r) { cc_.fill(-1); }

Demuxer::Demuxer(PacketSource& src) : src_(&src) { cc_.fill(-1); }

common::Result<DemuxerData> Demuxer::NextData() {
  for (;;) {
    if (!ready_.empty()) {
      auto d = std::move(ready_.front());
      ready_.pop_front();
      return d;
    }
    if (ended_) {
      // The end of what the input had so far: a later call reads on, for
      // an input that grows (consecutive segments of one stream).
      ended_ = false;
      return common::Fail(ErrNoMorePackets);
    }
    auto packet = ReadPacket();
    if (!packet) {
      if (packet.error().Is(common::ErrEOF) || packet.error().Is(common::ErrUnexpectedEOF)) {
        ended_ = true;
        FlushAll();
        continue;
      }
      return common::Fail(common::Errorf("unable to read packet: %w", packet.error()));
    }
    ProcessPacket(*packet);
  }
}

common::Result<common::ByteView> Demuxer::ReadPacket() {
  if (src_ != nullptr) {
    auto p = src_->NextPacket();
    if (!p) return common::Fail(p.error());
    return common::ByteView(*p, PacketSize);
  }
  size_t have = 0;
  while (have < PacketSize) {
    auto n = r_->Read(std::span<uint8_t>(packet_).subspan(have));
    if (!n) return common::Fail(n.error());  // a partial packet is dropped
    have += *n;
  }
  return common::ByteView(packet_);
}

void Demuxer::ProcessPacket(common::ByteView packet) {
  Packet p;
  if (auto ok = p.Unmarshal(packet); !ok) {
    Push(ok.error());
    return;
  }
  const uint16_t pid = p.Header.PID;
  const bool section_pid = pid == PIDPAT || pmtPIDs_[pid];
  if (pid == PIDNull || (!section_pid && pid < FirstPESPID)) return;

  if (p.Header.TransportErrorIndicator) {
    Discard(pid);
    cc_[pid] = static_cast<int8_t>(p.Header.ContinuityCounter);
    Push(common::Errorf("packet with transport error indicator on PID %d", pid));
    return;
  }
  if (!p.Header.HasPayload) return;  // the counter only advances with a payload

  // Continuity (2.4.3.3): one duplicate of a packet may follow it; any other
  // step but +1 means packets were lost, unless the adaptation field
  // announces a discontinuity.
  const int cc = p.Header.ContinuityCounter;
  const int last = cc_[pid];
  cc_[pid] = static_cast<int8_t>(cc);
  const bool discontinuity = p.AdaptationField && p.AdaptationField->DiscontinuityIndicator;
  if (last >= 0 && !discontinuity) {
    if (cc == last) return;
    if (cc != ((last + 1) & 0xF)) {
      Discard(pid);
      Push(common::Errorf("packets lost on PID %d (continuity counter %d, expected %d)", pid, cc, (last + 1) & 0xF));
    }
  }
  if (p.Payload.empty()) return;

  if (section_pid) {
    HandleSectionPacket(pid, p);
  } else {
    HandlePESPacket(pid, p);
  }
}

void Demuxer::HandleSectionPacket(uint16_t pid, const Packet& p) {
  SectionBuffer& b = sections_[pid];
  common::ByteView payload = p.Payload;
  if (p.Header.PayloadUnitStartIndicator) {
    // The pointer field counts the bytes that end the previous section
    // before the new one starts (2.4.4.2).
    const size_t pointer = payload[0];
    if (pointer > payload.size() - 1) {
      b = {};
      Push(common::Errorf("invalid pointer field %d on PID %d", pointer, pid));
      return;
    }
    if (b.open) {
      const common::ByteView tail = payload.subspan(1, pointer);
      b.data.insert(b.data.end(), tail.begin(), tail.end());
      ParseSections(pid, b);
    }
    const common::ByteView head = payload.subspan(1 + pointer);
    b.data.assign(head.begin(), head.end());
    b.open = true;
  } else {
    if (!b.open) return;
    b.data.insert(b.data.end(), payload.begin(), payload.end());
  }
  ParseSections(pid, b);
}

void Demuxer::ParseSections(uint16_t pid, SectionBuffer& b) {
  size_t pos = 0;
  while (b.open && pos < b.data.size()) {
    const common::ByteView rest = common::ByteView(b.data).subspan(pos);
    if (rest[0] == 0xFF) {  // stuffing up to the end of the packet
      b = {};
      return;
    }
    if (rest.size() < 3) break;
    const size_t length = ((rest[1] & 0x0F) << 8) | rest[2];
    if (length > MaxSectionLength) {
      b = {};
      Push(common::Errorf("section length %d on PID %d is too big", length, pid));
      return;
    }
    if (rest.size() < 3 + length) break;
    HandleSection(pid, rest.first(3 + length));
    pos += 3 + length;
  }
  if (b.open) b.data.erase(b.data.begin(), b.data.begin() + static_cast<ptrdiff_t>(pos));
}

void Demuxer::HandleSection(uint16_t pid, common::ByteView bytes) {
  PSISection s;
  if (auto n = s.Unmarshal(bytes); !n) {
    Push(common::Errorf("invalid section on PID %d: %w", pid, n.error()));
    return;
  }
  if (!s.CurrentNextIndicator) return;  // a table that applies later

  if (pid == PIDPAT && s.TableID == TableIDPAT) {
    PATData pat;
    if (auto ok = pat.Unmarshal(s.Data); !ok) {
      Push(common::Errorf("invalid PAT: %w", ok.error()));
      return;
    }
    for (const auto& prog : pat.Programs) {
      const uint16_t id = prog.ProgramMapID;
      if (prog.ProgramNumber == 0 || id < FirstPMTPID || id >= PIDNull || pmtPIDs_[id]) continue;
      pmtPIDs_[id] = true;
      if (auto it = pes_.find(id); it != pes_.end()) {
        DiscardPES(it->second);
        pes_.erase(it);
      }
    }
    DemuxerData d;
    d.PID = pid;
    d.PAT = std::move(pat);
    ready_.emplace_back(std::move(d));
    return;
  }
  if (pid != PIDPAT && s.TableID == TableIDPMT) {
    PMTData pmt;
    if (auto ok = pmt.Unmarshal(s.Data); !ok) {
      Push(common::Errorf("invalid PMT: %w", ok.error()));
      return;
    }
    DemuxerData d;
    d.PID = pid;
    d.PMT = std::move(pmt);
    ready_.emplace_back(std::move(d));
  }
  // Other tables on these PIDs are not needed.
}

void Demuxer::HandlePESPacket(uint16_t pid, const Packet& p) {
  PESBuffer& b = pes_[pid];
  if (p.Header.PayloadUnitStartIndicator) {
    if (b.open) FinishPES(pid, b);
    b.open = true;
    b.lengthKnown = false;
    b.expected = 0;
    b.seq = nextSeq_++;
    // A video PES, whose length is not announced, is most likely about as
    // big as the last one.
    Reserve(b, b.lastSize);
  } else if (!b.open) {
    return;  // the rest of a PES whose start was not seen
  }
  AppendPES(pid, b, p.Payload);
  if (!b.open) return;

  if (!b.lengthKnown && b.data.size() >= 6) {
    b.lengthKnown = true;
    const bool start_code = b.data[0] == 0 && b.data[1] == 0 && b.data[2] == 1;
    if (!start_code) {  // no PES: report it now rather than collect it
      FinishPES(pid, b);
      return;
    }
    const size_t length = (size_t{b.data[4]} << 8) | b.data[5];
    if (length != 0) {
      b.expected = 6 + length;
      Reserve(b, b.expected);
    }
  }
  if (b.expected != 0 && b.data.size() >= b.expected) FinishPES(pid, b);
}

void Demuxer::AppendPES(uint16_t pid, PESBuffer& b, common::ByteView payload) {
  if (b.data.size() + payload.size() > MaxPESSize) {
    DiscardPES(b);
    Push(common::Error("PES too big"));
    return;
  }
  if (buffered_ + payload.size() > MaxBufferedPESSize) {
    DiscardPES(b);
    Push(common::Errorf("PES on PID %d dropped: more than %d bytes buffered", pid, MaxBufferedPESSize));
    return;
  }
  b.data.insert(b.data.end(), payload.begin(), payload.end());
  buffered_ += payload.size();
}

void Demuxer::Reserve(PESBuffer& b, size_t size) {
  if (size <= b.data.capacity() || size > MaxPESSize) return;
  const size_t more = size - b.reserved;
  if (reserved_ + more > MaxBufferedPESSize) return;
  b.data.reserve(size);
  reserved_ += more;
  b.reserved = size;
}

void Demuxer::Unreserve(PESBuffer& b) {
  reserved_ -= b.reserved;
  b.reserved = 0;
}

void Demuxer::DiscardPES(PESBuffer& b) {
  buffered_ -= b.data.size();
  Unreserve(b);
  b.data = {};
  b.open = false;
}

void Demuxer::Discard(uint16_t pid) {
  if (auto it = pes_.find(pid); it != pes_.end()) DiscardPES(it->second);
  if (auto it = sections_.find(pid); it != sections_.end()) it->second = {};
}

void Demuxer::FinishPES(uint16_t pid, PESBuffer& b) {
  buffered_ -= b.data.size();
  Unreserve(b);
  b.lastSize = b.data.size();
  common::Bytes data = std::move(b.data);
  b.data = {};
  b.open = false;
  PESHeader h;
  auto n = h.Unmarshal(data);
  if (!n) {
    Push(common::Errorf("invalid PES on PID %d: %w", pid, n.error()));
    return;
  }
  size_t end = data.size();
  if (h.PacketLength != 0) {
    const size_t want = 6 + size_t{h.PacketLength};
    if (want < *n) {
      Push(common::Errorf("invalid PES on PID %d: packet length %d is shorter than the header", pid, h.PacketLength));
      return;
    }
    if (data.size() < want) {
      Push(common::Errorf("incomplete PES on PID %d: %d of %d bytes", pid, data.size(), want));
      return;
    }
    end = want;
  }
  const common::SharedBytes all(std::move(data));
  DemuxerData d;
  d.PID = pid;
  d.PES = DemuxerPES{h, all.Slice(*n, end - *n)};
  ready_.emplace_back(std::move(d));
}

void Demuxer::FlushAll() {
  std::vector<std::pair<uint64_t, uint16_t>> open;
  for (const auto& [pid, b] : pes_) {
    if (b.open) open.emplace_back(b.seq, pid);
  }
  std::sort(open.begin(), open.end());
  for (const auto& [seq, pid] : open) FinishPES(pid, pes_[pid]);
}

}  // namespace pelkora::mpegts
