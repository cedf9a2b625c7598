/*
 * Turns declared streams and PES into 188-byte packets, collected in one buffer that goes to the
 * sink in a single write per call. Each public write resets the buffer, appends the tables when
 * they are asked for or due, then the PES, and hands over the result. Tables and PES draw on the
 * same map of continuity counters, so every PID counts on from call to call. Changes to the
 * program only set a flag; the PMT's version moves when the table is next written. The PCR PID
 * must belong to a declared stream by the time tables go out.
 */
#include "medialib/formats/mpegts/muxer.hpp"

#include <algorithm>
#include <cstring>

#include "common/format.hpp"

namespace pelkora::mpegts {
namespace {

// The upper bound also catches values wider than 13 bits: the header code masks the PID, so 0x2000
// would otherwise go out as PID 0, the PAT's.
bool IsReservedPID(uint16_t pid) { return pid < 0x10 || pid == PIDPMT || pid >= PIDNull; }

}  // namespace

common::Status Muxer::AddElementaryStream(PMTElementaryStream es) {
  if (IsReservedPID(es.ElementaryPID)) return common::Fail(common::Errorf("PID %d is reserved", es.ElementaryPID));
  for (const auto& e : pmt_.ElementaryStreams) {
    if (e.ElementaryPID == es.ElementaryPID) {
      return common::Fail(common::Errorf("PID %d is already declared", es.ElementaryPID));
    }
  }
  // Reached only after both checks, so a refused stream leaves the PMT and its version as they
  // were.
  pmt_.ElementaryStreams.push_back(std::move(es));
  pmtTable_.changed = true;
  return common::Ok();
}

// The PID is not checked here, so it may be set before its stream is declared; AppendTables does
// the check.
void Muxer::SetPCRPID(uint16_t pid) {
  pmt_.PCRPID = pid;
  pmtTable_.changed = true;
}

uint8_t Muxer::NextCC(uint16_t pid) {
  // The map creates a missing entry as 0, which starts every new PID at counter 0.
  uint8_t& cc = cc_[pid];
  const uint8_t v = cc;
  cc = (cc + 1) & 0xF;
  return v;
}

uint8_t* Muxer::Grow(size_t n) {
  if (outCapacity_ - outSize_ < n) {
    // Doubling keeps reallocations rare: packet by packet the capacity goes 188, 376, 752. The
    // move frees the old block, so a pointer from an earlier Grow is dead after the next one.
    const size_t capacity = std::max(outSize_ + n, outCapacity_ * 2);
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (outSize_ > 0) std::memcpy(bigger.get(), out_.get(), outSize_);
    out_ = std::move(bigger);
    outCapacity_ = capacity;
  }
  uint8_t* p = out_.get() + outSize_;
  outSize_ += n;
  return p;
}

void Muxer::AppendSection(uint16_t pid, uint8_t table_id, uint16_t table_id_extension, Table& table,
                          common::ByteView data) {
  uint8_t version = table.version;
  // A table not yet written keeps version 0 however often it changed; afterwards several changes
  // before one write count as a single step, and 31 is followed by 0.
  if (table.changed && table.written) version = (version + 1) & 0x1F;
  const PSISection section{table_id, table_id_extension, version, true, 0, 0, data};
  auto bytes = section.Marshal();  // the caller made sure the section fits
  table.version = version;
  table.changed = false;
  table.written = true;

  // The pointer field (0) precedes the section in the first packet; the
  // last packet is filled up with 0xFF.
  common::ByteView rest(*bytes);
  bool first = true;
  while (!rest.empty()) {
    uint8_t* packet = Grow(PacketSize);
    std::memset(packet, 0xFF, PacketSize);
    PacketHeader h;
    h.PayloadUnitStartIndicator = first;
    h.PID = pid;
    h.HasPayload = true;
    h.ContinuityCounter = NextCC(pid);
    h.MarshalTo(std::span<uint8_t, PacketHeaderSize>(packet, PacketHeaderSize));
    size_t pos = PacketHeaderSize;
    if (first) packet[pos++] = 0;
    // The pointer field costs the first packet one byte, leaving 183 for the section; later
    // packets take 184.
    const size_t n = std::min(rest.size(), PacketSize - pos);
    std::memcpy(packet + pos, rest.data(), n);
    rest = rest.subspan(n);
    first = false;
  }
}

common::Status Muxer::AppendTables() {
  const bool pcr_declared = std::any_of(pmt_.ElementaryStreams.begin(), pmt_.ElementaryStreams.end(),
                                        [&](const PMTElementaryStream& e) { return e.ElementaryPID == pmt_.PCRPID; });
  if (!pcr_declared) return common::Fail(common::Errorf("PCR PID %d not found", pmt_.PCRPID));

  const PATData pat{{{ProgramNumber, PIDPMT}}};
  const common::Bytes pat_data = pat.Marshal();
  auto pmt_data = pmt_.Marshal();
  if (!pmt_data) return common::Fail(pmt_data.error());

  // Checked before any state changes, so that a failure leaves none behind.
  if (const size_t n = pmt_data->size() + 9; n > MaxSectionLength) {
    return common::Fail(common::Errorf("section is too long (%d bytes)", n + 3));
  }
  AppendSection(PIDPAT, TableIDPAT, 0, pat_, pat_data);
  AppendSection(PIDPMT, TableIDPMT, ProgramNumber, pmtTable_, *pmt_data);
  return common::Ok();
}

common::Result<size_t> Muxer::WriteTables() {
  // Drops the previous call's output, also what a failed call left, but keeps the capacity. The
  // retransmit count is not touched, so tables written here do not delay those of WriteData.
  outSize_ = 0;
  if (auto ok = AppendTables(); !ok) return common::Fail(ok.error());
  const size_t n = outSize_;
  if (auto ok = w_->Write(common::ByteView(out_.get(), n)); !ok) return common::Fail(ok.error());
  return n;
}

void Muxer::AppendPES(const MuxerData& d) {
  // The PES as pieces: its header, then the payload in one or more pieces.
  PESHeader header = d.Header;
  const size_t header_size = header.MarshalSize();
  size_t payload_size = d.Payload.size();
  if (!d.Pieces.empty()) {
    payload_size = 0;
    for (const auto& p : d.Pieces) payload_size += p.size();
  }
  // The first 6 bytes, start code, stream id and the length field itself, are not counted. With a
  // 14-byte header, a payload of 65,527 bytes gives 65,535, the largest length that fits; one byte
  // more gives 0.
  const size_t after_length = header_size - 6 + payload_size;
  header.PacketLength =
      (header.StreamID == StreamIDVideo || after_length > 0xFFFF) ? 0 : static_cast<uint16_t>(after_length);
  uint8_t header_bytes[32];
  header.MarshalTo(std::span<uint8_t>(header_bytes, header_size));

  const common::ByteView header_view(header_bytes, header_size);
  const std::span<const common::ByteView> payload =
      d.Pieces.empty() ? std::span<const common::ByteView>(&d.Payload, 1) : d.Pieces;
  common::ByteView piece = header_view;
  size_t next_piece = 0;  // index in payload of the piece after `piece`
  // Copies n bytes of the PES into p, moving on through the pieces.
  auto take_bytes = [&](uint8_t* p, size_t n) {
    // The index stays inside payload because the caller never asks for more than header_size +
    // payload_size bytes in total; empty pieces are stepped over.
    while (n > 0) {
      while (piece.empty()) piece = payload[next_piece++];
      const size_t k = std::min(n, piece.size());
      std::memcpy(p, piece.data(), k);
      piece = piece.subspan(k);
      p += k;
      n -= k;
    }
  };

  size_t remaining = header_size + payload_size;
  // The reference stays valid through the loop, as growing the output buffer does not touch the
  // map.
  uint8_t& cc = cc_[d.PID];
  // The first packet carries the adaptation field given; a last packet
  // that the PES does not fill gets one (grown) for stuffing.
  bool first = true;
  while (remaining > 0) {
    const AdaptationField* given = first && d.AdaptationField ? &*d.AdaptationField : nullptr;
    size_t af_size = given != nullptr ? given->MinSize() : 0;
    size_t take = PacketBodySize - af_size;
    bool has_af = given != nullptr;
    // With 154 bytes left, the field takes 184 - 154 = 30. A short PES can be first and last at
    // once, and then the given field itself is grown. An exact fit does not come here and needs no
    // stuffing.
    if (remaining < take) {
      // The last packet: the adaptation field grows to fill it.
      take = remaining;
      af_size = PacketBodySize - take;
      has_af = true;
    }

    uint8_t* packet = Grow(PacketSize);
    packet[0] = SyncByte;
    packet[1] = static_cast<uint8_t>((first ? 0x40 : 0) | ((d.PID >> 8) & 0x1F));
    packet[2] = static_cast<uint8_t>(d.PID);
    packet[3] = static_cast<uint8_t>((has_af ? 0x20 : 0) | 0x10 | cc);
    cc = (cc + 1) & 0xF;
    size_t pos = PacketHeaderSize;
    if (has_af) {
      static const AdaptationField stuffing;
      (given != nullptr ? *given : stuffing).MarshalTo(std::span<uint8_t>(packet + pos, af_size));
      pos += af_size;
    }
    take_bytes(packet + pos, take);
    remaining -= take;
    first = false;
  }
}

common::Result<size_t> Muxer::WriteData(const MuxerData& d) {
  const bool declared = std::any_of(pmt_.ElementaryStreams.begin(), pmt_.ElementaryStreams.end(),
                                    [&](const PMTElementaryStream& e) { return e.ElementaryPID == d.PID; });
  // Checked first, so an undeclared PID neither advances the table count nor creates a counter.
  if (!declared) return common::Fail(common::Errorf("PID %d not found", d.PID));

  outSize_ = 0;
  const bool force_tables =
      d.AdaptationField && d.AdaptationField->RandomAccessIndicator && d.PID == pmt_.PCRPID;
  ++tablesRetransmitCounter_;
  if (force_tables || tablesRetransmitCounter_ >= TablesRetransmitPeriod) {
    // On failure the count stays at or above the period, so the next call tries the tables again.
    if (auto ok = AppendTables(); !ok) return common::Fail(ok.error());
    tablesRetransmitCounter_ = 0;
  }
  const bool has_payload =
      !d.Payload.empty() || std::any_of(d.Pieces.begin(), d.Pieces.end(), [](const auto& p) { return !p.empty(); });
  if (has_payload) AppendPES(d);
  const size_t n = outSize_;
  if (n == 0) return size_t{0};
  if (auto ok = w_->Write(common::ByteView(out_.get(), n)); !ok) return common::Fail(ok.error());
  return n;
}

}  // namespace pelkora::mpegts
