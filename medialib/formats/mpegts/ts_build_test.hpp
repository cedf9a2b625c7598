// Test helper: builds transport streams packet by packet, including the
// damaged and unusual ones that the muxer never writes (several programs,
// PES without timestamps, sections split across packets, gaps).
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "medialib/formats/mpegts/packet.hpp"
#include "medialib/formats/mpegts/pes.hpp"
#include "medialib/formats/mpegts/psi.hpp"

namespace pelkora::mpegts::testing {

class TSBuilder {
 public:
  common::Bytes Bytes;

  // One packet; a payload shorter than 184 bytes is padded with
  // adaptation-field stuffing. Continuity counters run per PID.
  void Packet(uint16_t pid, bool start, common::ByteView payload) {
    const size_t at = Bytes.size();
    Bytes.resize(at + PacketSize, 0xFF);
    PacketHeader h;
    h.PayloadUnitStartIndicator = start;
    h.PID = pid;
    h.HasPayload = true;
    h.HasAdaptationField = payload.size() < PacketBodySize;
    h.ContinuityCounter = cc_[pid]++ & 0xF;
    h.MarshalTo(std::span<uint8_t, PacketHeaderSize>(&Bytes[at], PacketHeaderSize));
    size_t pos = at + PacketHeaderSize;
    if (h.HasAdaptationField) {
      const size_t af = PacketBodySize - payload.size();
      AdaptationField{}.MarshalTo(std::span<uint8_t>(&Bytes[pos], af));
      pos += af;
    }
    if (!payload.empty()) std::memcpy(&Bytes[pos], payload.data(), payload.size());
  }

  // A whole PES unit (or section bytes) cut into packets.
  void Unit(uint16_t pid, common::ByteView data) {
    bool start = true;
    do {
      const size_t n = std::min(data.size(), PacketBodySize);
      Packet(pid, start, data.first(n));
      data = data.subspan(n);
      start = false;
    } while (!data.empty());
  }

  static common::Bytes Section(uint8_t table_id, uint16_t ext, common::ByteView data) {
    PSISection s{table_id, ext, 0, true, 0, 0, data};
    common::Bytes out = {0};  // pointer field
    auto bytes = s.Marshal();
    out.insert(out.end(), bytes->begin(), bytes->end());
    return out;
  }

  void PAT(std::vector<PATProgram> programs) {
    Unit(PIDPAT, Section(TableIDPAT, 0, PATData{std::move(programs)}.Marshal()));
  }

  void PMT(uint16_t pid, uint16_t program, const PMTData& pmt) {
    Unit(pid, Section(TableIDPMT, program, *pmt.Marshal()));
  }

  // PAT and PMT of program 1 on PID 0x1000.
  void Tables(std::vector<PMTElementaryStream> streams) {
    PAT({{1, 0x1000}});
    PMTData pmt;
    pmt.PCRPID = streams.empty() ? PIDNull : streams[0].ElementaryPID;
    pmt.ElementaryStreams = std::move(streams);
    PMT(0x1000, 1, pmt);
  }

  // A PES header and payload. With length, PES_packet_length is set (when
  // it fits), else 0 as for video.
  static common::Bytes PESBytes(uint8_t stream_id, std::optional<int64_t> pts, std::optional<int64_t> dts,
                                common::ByteView payload, bool length = true) {
    PESHeader h;
    h.StreamID = stream_id;
    PESOptionalHeader o;
    if (pts) {
      o.PTS = *pts;
      o.PTSDTSIndicator = PTSDTSIndicatorOnlyPTS;
      if (dts) {
        o.DTS = *dts;
        o.PTSDTSIndicator = PTSDTSIndicatorBoth;
      }
    }
    h.OptionalHeader = o;
    const size_t after = h.MarshalSize() - 6 + payload.size();
    if (length && after <= 0xFFFF) h.PacketLength = static_cast<uint16_t>(after);
    common::Bytes out(h.MarshalSize());
    h.MarshalTo(out);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }

  void PES(uint16_t pid, uint8_t stream_id, std::optional<int64_t> pts, std::optional<int64_t> dts,
           common::ByteView payload, bool length = true) {
    Unit(pid, PESBytes(stream_id, pts, dts, payload, length));
  }

 private:
  std::map<uint16_t, uint8_t> cc_;
};

// The end of a source that breaks instead of ending.
inline constexpr common::ErrorKind ErrBroken{"broken input"};

// Serves data at most `chunk` bytes per read; ends with `end` (ErrEOF, or
// ErrBroken for a source that fails).
class ChunkSource : public common::Reader {
 public:
  ChunkSource(common::ByteView data, size_t chunk, const common::ErrorKind& end = common::ErrEOF)
      : data_(data), chunk_(chunk), end_(&end) {}
  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (data_.empty()) return common::Fail(*end_);
    const size_t n = std::min({buf.size(), chunk_, data_.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }

 private:
  common::ByteView data_;
  size_t chunk_;
  const common::ErrorKind* end_;
};

}  // namespace pelkora::mpegts::testing
