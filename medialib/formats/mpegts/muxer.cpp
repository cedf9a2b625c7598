#include "medialib/formats/mpegts/muxer.hpp"

#include <algorithm>
#include <cstring>

#include "common/format.hpp"

namespace pelkora::mpegts {
namespace {

bool IsReservedPID(uint16_t pid) { return pid < 0x10 || pid == PIDPMT || pid >= PIDNull; }

}  // namespace

common::Status Muxer::AddElementaryStream(PMTElementaryStream es) {
  if (IsReservedPID(es.ElementaryPID)) return common::Fail(common::Errorf("PID %d is reserved", es.ElementaryPID));
  for (const auto& e : pmt_.ElementaryStreams) {
    if (e.ElementaryPID == es.ElementaryPID) {
      return common::Fail(common::Errorf("PID %d is already declared", es.ElementaryPID));
    }
  }
  pmt_.ElementaryStreams.push_back(std::move(es));
  pmtTable_.changed = true;
  return common::Ok();
}

void Muxer::SetPCRPID(uint16_t pid) {
  pmt_.PCRPID = pid;
  pmtTable_.changed = true;
}

uint8_t Muxer::NextCC(uint16_t pid) {
  uint8_t& cc = cc_[pid];
  const uint8_t v = cc;
  cc = (cc + 1) & 0xF;
  return v;
}

void Muxer::AppendSection(common::Bytes& out, uint16_t pid, uint8_t table_id, uint16_t table_id_extension,
                          Table& table, common::ByteView data) {
  uint8_t version = table.version;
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
    const size_t at = out.size();
    out.resize(at + PacketSize, 0xFF);
    PacketHeader h;
    h.PayloadUnitStartIndicator = first;
    h.PID = pid;
    h.HasPayload = true;
    h.ContinuityCounter = NextCC(pid);
    h.MarshalTo(std::span<uint8_t, PacketHeaderSize>(&out[at], PacketHeaderSize));
    size_t pos = at + PacketHeaderSize;
    if (first) out[pos++] = 0;
    const size_t n = std::min(rest.size(), at + PacketSize - pos);
    std::memcpy(&out[pos], rest.data(), n);
    rest = rest.subspan(n);
    first = false;
  }
}

common::Status Muxer::AppendTables(common::Bytes& out) {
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
  AppendSection(out, PIDPAT, TableIDPAT, 0, pat_, pat_data);
  AppendSection(out, PIDPMT, TableIDPMT, ProgramNumber, pmtTable_, *pmt_data);
  return common::Ok();
}

common::Result<size_t> Muxer::WriteTables() {
  common::Bytes out;
  if (auto ok = AppendTables(out); !ok) return common::Fail(ok.error());
  if (auto ok = w_->Write(out); !ok) return common::Fail(ok.error());
  return out.size();
}

void Muxer::AppendPES(common::Bytes& out, const MuxerData& d) {
  PESHeader header = d.Header;
  const size_t header_size = header.MarshalSize();
  const size_t after_length = header_size - 6 + d.Payload.size();
  header.PacketLength =
      (header.StreamID == StreamIDVideo || after_length > 0xFFFF) ? 0 : static_cast<uint16_t>(after_length);
  uint8_t header_bytes[32];
  header.MarshalTo(std::span<uint8_t>(header_bytes, header_size));

  // The PES as two pieces: its header and the payload.
  common::ByteView pieces[2] = {common::ByteView(header_bytes, header_size), d.Payload};
  size_t remaining = header_size + d.Payload.size();
  out.reserve(out.size() + (remaining / (PacketBodySize - 8) + 2) * PacketSize);

  bool first = true;
  while (remaining > 0) {
    std::optional<AdaptationField> af;
    if (first && d.AdaptationField) af = d.AdaptationField;
    size_t af_size = af ? af->MinSize() : 0;
    size_t take = PacketBodySize - af_size;
    if (remaining < take) {
      // The last packet: the adaptation field grows to fill it.
      take = remaining;
      af_size = PacketBodySize - take;
      if (!af) af = AdaptationField{};
    }

    const size_t at = out.size();
    out.resize(at + PacketSize);
    PacketHeader h;
    h.PayloadUnitStartIndicator = first;
    h.PID = d.PID;
    h.HasAdaptationField = af.has_value();
    h.HasPayload = true;
    h.ContinuityCounter = NextCC(d.PID);
    h.MarshalTo(std::span<uint8_t, PacketHeaderSize>(&out[at], PacketHeaderSize));
    size_t pos = at + PacketHeaderSize;
    if (af) {
      af->MarshalTo(std::span<uint8_t>(&out[pos], af_size));
      pos += af_size;
    }
    size_t left = take;
    while (left > 0) {
      common::ByteView& piece = pieces[pieces[0].empty() ? 1 : 0];
      const size_t n = std::min(left, piece.size());
      std::memcpy(&out[pos], piece.data(), n);
      piece = piece.subspan(n);
      pos += n;
      left -= n;
    }
    remaining -= take;
    first = false;
  }
}

common::Result<size_t> Muxer::WriteData(const MuxerData& d) {
  const bool declared = std::any_of(pmt_.ElementaryStreams.begin(), pmt_.ElementaryStreams.end(),
                                    [&](const PMTElementaryStream& e) { return e.ElementaryPID == d.PID; });
  if (!declared) return common::Fail(common::Errorf("PID %d not found", d.PID));

  common::Bytes out;
  const bool force_tables =
      d.AdaptationField && d.AdaptationField->RandomAccessIndicator && d.PID == pmt_.PCRPID;
  ++tablesRetransmitCounter_;
  if (force_tables || tablesRetransmitCounter_ >= TablesRetransmitPeriod) {
    if (auto ok = AppendTables(out); !ok) return common::Fail(ok.error());
    tablesRetransmitCounter_ = 0;
  }
  if (!d.Payload.empty()) AppendPES(out, d);
  if (out.empty()) return size_t{0};
  if (auto ok = w_->Write(out); !ok) return common::Fail(ok.error());
  return out.size();
}

}  // namespace pelkora::mpegts
