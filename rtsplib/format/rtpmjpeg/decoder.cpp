/*
 * Rebuilds JPEG files from RTP/JPEG packets. Decode parses the headers, then starts an image or
 * continues the one under way, gathering payload slices until the marker bit; BuildImage then
 * writes the JPEG segments that RTP leaves out and copies the slices in behind them.
 * fragments_size_ ties the steps together, being both the number of bytes gathered and the only
 * offset a continuation may carry. ResetFragments has to come after BuildImage, which reads the
 * state it clears.
 */
#include "rtsplib/format/rtpmjpeg/decoder.hpp"

#include <cstring>

#include "medialib/codecs/jpeg/markers.hpp"

namespace rivelka::format::rtpmjpeg {

namespace jpeg = pelkora::jpeg;

common::Status Decoder::Init() { return common::Ok(); }

void Decoder::ResetFragments() {
  fragments_.clear();
  fragments_size_ = 0;
  // No image is under way: every continuation up to the next image start
  // is a wrong fragment, whatever headers it carries.
  first_jpeg_header_.reset();
  first_restart_header_.reset();
}

common::Result<common::SharedBytes> Decoder::Decode(const rtp::Packet& pkt) {
  const common::SharedBytes& payload = pkt.Payload;
  HeaderJPEG jh;
  auto n = jh.Unmarshal(payload);
  if (!n) return common::Fail(std::move(n.error()));
  size_t pos = *n;

  std::optional<HeaderRestartMarker> rh;
  // Types from 64 up carry a restart header right after the main header, so pos must move past it
  // before tables or scan data are read.
  if (jh.Type >= 64) {
    rh.emplace();
    n = rh->Unmarshal(payload.View().subspan(pos));
    if (!n) return common::Fail(std::move(n.error()));
    if (rh->Interval == 0) return common::Fail("restart interval must not be zero");
    pos += *n;
  }

  if (jh.FragmentOffset != 0) {
    if (first_jpeg_header_ &&
        (jh.Type != first_jpeg_header_->Type ||
         (jh.Type >= 64 && first_restart_header_ && rh->Interval != first_restart_header_->Interval))) {
      ResetFragments();
      return common::Fail("JPEG headers changed within frame");
    }
    // With 2 bytes gathered only offset 2 is accepted; offset 5 would leave a gap. After a reset
    // fragments_size_ is 0, which no continuation can match, so the rest of a dropped image ends
    // up here.
    if (jh.FragmentOffset != fragments_size_) {
      if (!first_packet_received_) return common::Fail(ErrNonStartingPacketAndNoPrevious);
      ResetFragments();
      return common::Fail("received wrong fragment");
    }
    if (pos < payload.size()) {
      fragments_.push_back(payload.Slice(pos));
      fragments_size_ += payload.size() - pos;
    }
  } else {
    // A bad image start drops that image only: ResetFragments leaves no
    // image under way, so its continuations are refused until the next
    // start, which is taken afresh.
    ResetFragments();
    // Set before the tables are read and never cleared, so continuations after an unreadable start
    // get the wrong-fragment error, not the one for joining in mid-image.
    first_packet_received_ = true;
    if (jh.Quantization >= 128) {
      HeaderQuantizationTable qh;
      n = qh.Unmarshal(payload.View().subspan(pos));
      if (!n) return common::Fail(std::move(n.error()));
      pos += *n;
      quantization_tables_ = qh.Tables;
    } else {
      quantization_tables_ = MakeQuantizationTables(jh.Quantization);
    }
    if (pos < payload.size()) {
      fragments_.push_back(payload.Slice(pos));
      fragments_size_ = payload.size() - pos;
    }
    // Stored only once the tables have parsed: a continuation that matches a non-zero
    // fragments_size_ therefore has a header for BuildImage to dereference.
    first_jpeg_header_ = jh;
    first_restart_header_ = rh;
  }

  if (!pkt.Marker) return common::Fail(ErrMorePacketsNeeded);
  if (fragments_size_ < 2) return common::Fail("invalid data");
  auto image = BuildImage();
  ResetFragments();
  return image;
}

common::SharedBytes Decoder::BuildImage() const {
  // Every segment before the scan data: SOI 2, DQT 4 + 2 x 65, SOF0 19,
  // DHT 4 x 5 + 2 x (16 + 12) + 2 x (16 + 162), DRI 6, SOS 14; EOI 2 after.
  common::Bytes buf;
  buf.reserve(600 + fragments_size_);
  buf = jpeg::StartOfImage{}.Marshal(std::move(buf));

  jpeg::DefineQuantizationTable dqt;
  for (size_t i = 0; i < quantization_tables_.size(); ++i) {
    dqt.Tables.push_back({.ID = static_cast<uint8_t>(i), .Precision = 0, .Data = quantization_tables_[i]});
  }
  buf = dqt.Marshal(std::move(buf));

  buf = jpeg::StartOfFrame1{
      .Type = first_jpeg_header_->Type,
      .Width = first_jpeg_header_->Width,
      .Height = first_jpeg_header_->Height,
      .QuantizationTableCount = static_cast<uint8_t>(quantization_tables_.size()),
  }
            .Marshal(std::move(buf));

  const struct {
    const HuffmanTable* Table;
    int Number;
    int Class;
  } huffman[] = {
      {&LumaDCHuffmanTable, 0, 0},
      {&LumaACHuffmanTable, 0, 1},
      {&ChromaDCHuffmanTable, 1, 0},
      {&ChromaACHuffmanTable, 1, 1},
  };
  for (const auto& h : huffman) {
    buf = jpeg::DefineHuffmanTable{
        .Codes = h.Table->Codes,
        .Symbols = h.Table->Symbols,
        .TableNumber = h.Number,
        .TableClass = h.Class,
    }
              .Marshal(std::move(buf));
  }

  if (first_restart_header_) {
    buf = jpeg::DefineRestartInterval{.Interval = first_restart_header_->Interval}.Marshal(std::move(buf));
  }
  buf = jpeg::StartOfScan{}.Marshal(std::move(buf));

  for (const auto& f : fragments_) buf.insert(buf.end(), f.begin(), f.end());
  const size_t n = buf.size();
  // Scan data that already ends in EOI, such as 1 2 FF D9, stays as it is; otherwise the marker is
  // added here.
  if (!(buf[n - 2] == 0xFF && buf[n - 1] == jpeg::MarkerEndOfImage)) {
    buf.insert(buf.end(), {0xFF, jpeg::MarkerEndOfImage});
  }
  return common::SharedBytes(std::move(buf));
}

}  // namespace rivelka::format::rtpmjpeg
