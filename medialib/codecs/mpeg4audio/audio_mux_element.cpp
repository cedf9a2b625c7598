/*
 * Converts one LATM element between bytes and per-layer payloads, with one bit position carried
 * through each step. Both directions keep the same order: the optional flag and in-band
 * configuration, then for each subframe all payload lengths followed by all payloads. The reader
 * settles the configuration first, because it fixes how many lengths and payloads follow. The
 * writer checks the shape of Payloads and adds up the size beforehand, since its own bit writes
 * are unchecked.
 */
#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"

#include <cstring>

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"

namespace pelkora::mpeg4audio {
namespace {

common::Error UnsupportedFrameLengthType(uint64_t t) {
  return common::Errorf("unsupported frameLengthType %d", t);
}

// PayloadLengthInfo of one subframe (14496-3 1.7.3.1, allStreamsSameTimeFraming
// 1): per program and layer the byte length of frame length type 0, a run of
// bytes summed while they are 255.
common::Status ReadLengthInfo(common::ByteView buf, int64_t& pos, const StreamMuxConfig& conf,
                              std::vector<std::vector<uint64_t>>& lengths) {
  lengths.resize(conf.Programs.size());
  for (size_t prog = 0; prog < conf.Programs.size(); ++prog) {
    const auto& layers = conf.Programs[prog].Layers;
    // The caller reuses lengths for each subframe, so the sums below start from zero only because
    // assign clears the old values.
    lengths[prog].assign(layers.size(), 0);
    for (size_t lay = 0; lay < layers.size(); ++lay) {
      switch (layers[lay].FrameLengthType) {
        case 0:
          while (true) {
            auto tmp = bits::ReadBits(buf, pos, 8);
            if (!tmp) return common::Fail(tmp.error());
            // A length of 300 is coded as 255, 45 and a length of 255 as 255, 0: the run needs a
            // final byte below 255.
            lengths[prog][lay] += *tmp;
            if (*tmp != 255) break;
          }
          break;
        case 3:
        case 5:
        case 7: {
          // These two bits are only stepped over; ReadPayloads refuses such a layer afterwards.
          auto coded = bits::ReadBits(buf, pos, 2);  // MuxSlotLengthCoded
          if (!coded) return common::Fail(coded.error());
          break;
        }
        default:
          break;
      }
    }
  }
  return common::Ok();
}

// PayloadMux of one subframe: the payload bytes at whatever bit position
// the element has reached.
common::Status ReadPayloads(common::ByteView buf, int64_t& pos, const StreamMuxConfig& conf,
                            const std::vector<std::vector<uint64_t>>& lengths,
                            std::vector<std::vector<common::Bytes>>& out) {
  out.resize(conf.Programs.size());
  for (size_t prog = 0; prog < conf.Programs.size(); ++prog) {
    const auto& layers = conf.Programs[prog].Layers;
    out[prog].resize(layers.size());
    for (size_t lay = 0; lay < layers.size(); ++lay) {
      if (layers[lay].FrameLengthType != 0) return common::Fail(UnsupportedFrameLengthType(layers[lay].FrameLengthType));
      // Check the space before allocating: the length comes from the input.
      const uint64_t len = lengths[prog][lay];
      const auto remaining = static_cast<uint64_t>(static_cast<int64_t>(buf.size()) * 8 - pos);
      // Dividing the space avoids the overflow that multiplying a huge len by 8 could cause. With
      // 10 bytes and pos 13, 67 bits remain, so at most 8 bytes fit. The unchecked reads below
      // rely on this test.
      if (len > remaining / 8) return common::Fail(bits::ErrNotEnoughBits);
      common::Bytes& payload = out[prog][lay];
      payload.resize(len);
      if ((pos & 7) == 0) {
        if (len != 0) std::memcpy(payload.data(), buf.data() + (pos >> 3), len);
        pos += static_cast<int64_t>(len) * 8;
      } else {
        for (auto& b : payload) b = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 8));
      }
    }
  }
  return common::Ok();
}

}  // namespace

// A failure can leave the element partly changed: the configuration may already be replaced and
// Payloads may hold the subframes read so far.
common::Status AudioMuxElement::Unmarshal(common::ByteView buf) {
  int64_t pos = 0;
  if (MuxConfigPresent) {
    auto same = bits::ReadFlag(buf, pos);
    if (!same) return common::Fail(same.error());
    UseSameStreamMux = *same;
    if (!UseSameStreamMux) {
      // A fresh object is filled and stored only after it was read whole, so other holders of the
      // previous configuration see no change. The type is fully qualified because the member of
      // the same name hides it.
      auto conf = std::make_shared<::pelkora::mpeg4audio::StreamMuxConfig>();
      if (auto ok = conf->UnmarshalBits(buf, pos); !ok) return ok;
      StreamMuxConfig = std::move(conf);
    }
  }
  if (!StreamMuxConfig) return common::Fail("no StreamMuxConfig available");
  const auto& conf = *StreamMuxConfig;

  // Subframes are added as they are read, so that memory follows the input.
  Payloads.clear();
  std::vector<std::vector<uint64_t>> lengths;
  // NumSubFrames is the count less one: 0 means one subframe, 1 means two.
  for (uint64_t sub = 0; sub <= conf.NumSubFrames; ++sub) {
    if (auto ok = ReadLengthInfo(buf, pos, conf, lengths); !ok) return ok;
    if (auto ok = ReadPayloads(buf, pos, conf, lengths, Payloads.emplace_back()); !ok) return ok;
  }

  if (conf.OtherDataPresent) return common::Fail("OtherDataPresent is not supported (yet)");
  // Rounding up accepts up to 7 padding bits, whose values aren't looked at: a position of 17
  // needs exactly 3 bytes.
  if (static_cast<int64_t>(buf.size()) != (pos + 7) / 8) return common::Fail("detected unread bytes");
  return common::Ok();
}

common::Result<common::Bytes> AudioMuxElement::Marshal() const {
  if (!StreamMuxConfig) return common::Fail("no StreamMuxConfig available");
  const auto& conf = *StreamMuxConfig;
  for (const auto& program : conf.Programs) {
    for (const auto& layer : program.Layers) {
      if (layer.FrameLengthType != 0) return common::Fail(UnsupportedFrameLengthType(layer.FrameLengthType));
    }
  }

  int64_t size = 0;
  if (MuxConfigPresent) {
    size += 1;
    if (!UseSameStreamMux) size += conf.MarshalSizeBits();
  }
  if (Payloads.size() != conf.NumSubFrames + 1) return common::Fail("payloads don't match the StreamMuxConfig");
  for (const auto& subframe : Payloads) {
    if (subframe.size() != conf.Programs.size()) return common::Fail("payloads don't match the StreamMuxConfig");
    for (size_t prog = 0; prog < subframe.size(); ++prog) {
      if (subframe[prog].size() != conf.Programs[prog].Layers.size()) {
        return common::Fail("payloads don't match the StreamMuxConfig");
      }
      for (const auto& payload : subframe[prog]) {
        const auto len = static_cast<int64_t>(payload.size());
        // A length takes one byte more than the full 255s in it: 254 takes 1 byte, 255 and 300
        // take 2. This must agree with the loop that writes the lengths.
        size += 8 * (len / 255 + 1) + 8 * len;
      }
    }
  }

  common::Bytes out(static_cast<size_t>((size + 7) / 8));
  int64_t pos = 0;
  if (MuxConfigPresent) {
    bits::WriteFlagUnsafe(out, pos, UseSameStreamMux);
    if (!UseSameStreamMux) {
      if (auto ok = conf.MarshalToBits(out, pos); !ok) return common::Fail(ok.error());
    }
  }
  for (const auto& subframe : Payloads) {
    for (const auto& program : subframe) {
      for (const auto& payload : program) {
        size_t left = payload.size();
        for (; left > 254; left -= 255) bits::WriteBitsUnsafe(out, pos, 255, 8);
        bits::WriteBitsUnsafe(out, pos, left, 8);
      }
    }
    for (const auto& program : subframe) {
      for (const auto& payload : program) {
        // Lengths and payloads are whole bytes, so what precedes the first subframe decides the
        // alignment of them all. Without MuxConfigPresent each payload is copied; after a lone
        // UseSameStreamMux bit each one is shifted in byte by byte.
        if ((pos & 7) == 0) {
          if (!payload.empty()) std::memcpy(out.data() + (pos >> 3), payload.data(), payload.size());
          pos += static_cast<int64_t>(payload.size()) * 8;
        } else {
          for (uint8_t b : payload) bits::WriteBitsUnsafe(out, pos, b, 8);
        }
      }
    }
  }
  return out;
}

}  // namespace pelkora::mpeg4audio
