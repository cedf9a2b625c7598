/*
 * Turns the boxes under an stsd into one codec record, as a state machine that Read advances one
 * visited box at a time. A known sample entry moves it from kInitial to a codec state, keeps the
 * frame size or audio format that the record will need, and expands so that its children reach
 * Read as well. The matching configuration box is decoded, fills Codec and sets kDone. ReadEsds
 * does this for mp4v and mp4a, where the object type picks the codec. After that, a box of smaller
 * depth yields ErrReadEnded.
 */
#include "medialib/formats/mp4/codec_boxes_reader.hpp"

#include "common/format.hpp"
#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/av1/sequence_header.hpp"
#include "medialib/codecs/h264/sps.hpp"
#include "medialib/codecs/h265/sps.hpp"
#include "medialib/formats/mp4/boxes.hpp"

namespace pelkora::mp4 {
namespace {

common::Error Unexpected(BoxType t) { return common::Errorf("unexpected box '%v'", t); }

// The record has room for one SPS and one PPS, so a second of either is refused first, and a
// missing or empty one next. The SPS is parsed just to reject a broken one; the parsed fields are
// dropped and the raw bytes go into the record.
common::Result<codecs::H264> H264Params(const AvcC& avcc) {
  if (avcc.SequenceParameterSets.size() > 1 || avcc.PictureParameterSets.size() > 1) {
    return common::Fail("multiple H264 parameters are not supported");
  }
  if (avcc.SequenceParameterSets.empty() || avcc.SequenceParameterSets[0].empty() ||
      avcc.PictureParameterSets.empty() || avcc.PictureParameterSets[0].empty()) {
    return common::Fail("H264 parameters not provided");
  }
  h264::SPS sps;
  if (auto ok = sps.Unmarshal(avcc.SequenceParameterSets[0]); !ok) {
    return common::Fail(common::Errorf("unable to parse H264 SPS: %w", ok.error()));
  }
  return codecs::H264{avcc.SequenceParameterSets[0], avcc.PictureParameterSets[0]};
}

// Arrays may come in any order, so each unit is remembered by a pointer into hvcc and the record
// is built after the loop. A null pointer means "not seen yet", which serves both the duplicate
// checks and the final completeness check.
common::Result<codecs::H265> H265Params(const HvcC& hvcc) {
  const common::Bytes* vps = nullptr;
  const common::Bytes* sps = nullptr;
  const common::Bytes* pps = nullptr;
  for (const auto& a : hvcc.NaluArrays) {
    // Other types, such as an SEI array of type 39, are passed over before the count check and may
    // hold any number of units.
    if (a.NaluType != 32 && a.NaluType != 33 && a.NaluType != 34) continue;
    // This catches two units in one array; two arrays of the same type are caught by the pointer
    // checks below. It also guarantees that element 0 exists.
    if (a.Nalus.size() != 1) return common::Fail("multiple H265 parameters are not supported");
    const common::Bytes& nalu = a.Nalus[0];
    if (nalu.empty()) return common::Fail("H265 parameter not provided");
    switch (a.NaluType) {
      case 32:
        if (vps != nullptr) return common::Fail("multiple H265 VPS are not supported");
        vps = &nalu;
        break;
      case 33: {
        if (sps != nullptr) return common::Fail("multiple H265 SPS are not supported");
        h265::SPS parsed;
        if (auto ok = parsed.Unmarshal(nalu); !ok) {
          return common::Fail(common::Errorf("unable to parse H265 SPS: %w", ok.error()));
        }
        sps = &nalu;
        break;
      }
      // Only type 34 gets here, because of the filter at the top of the loop.
      default:
        if (pps != nullptr) return common::Fail("multiple H265 PPS are not supported");
        pps = &nalu;
        break;
    }
  }
  if (vps == nullptr || sps == nullptr || pps == nullptr) return common::Fail("H265 parameters not provided");
  return codecs::H265{*vps, *sps, *pps};
}

common::Result<codecs::AV1> AV1Params(const Av1C& av1c) {
  av1::Bitstream bs;
  if (auto ok = bs.Unmarshal(av1c.ConfigOBUs); !ok) return common::Fail(ok.error());
  for (auto& obu : bs.OBUs) {
    // The OBU type is in bits 3 to 6 of the first byte, and 1 is a sequence header: 0x08 >> 3
    // gives 1. Other OBUs are skipped, but a sequence header that doesn't parse ends the search
    // with an error.
    if (!obu.empty() && ((obu[0] >> 3) & 0x0F) == 1) {
      av1::SequenceHeader sh;
      if (auto ok = sh.Unmarshal(obu); !ok) return common::Fail(ok.error());
      return codecs::AV1{std::move(obu)};
    }
  }
  return common::Fail("AV1 sequence header not found");
}

}  // namespace

common::Status CodecBoxesReader::ReadEsds(ReadHandle& h) {
  Esds esds;
  if (auto ok = h.ReadPayloadInto(esds); !ok) return ok;
  const Descriptor* dc = esds.Find(DecoderConfigDescrTag);
  if (dc == nullptr || !dc->DecoderConfig) return common::Fail("unable to find decoder config");
  const uint8_t oti = dc->DecoderConfig->ObjectTypeIndication;
  const Descriptor* dsi = esds.Find(DecSpecificInfoTag);
  // Absence is not an error yet, because M-JPEG (0x6C) and MPEG-1 audio (0x6B) take their
  // parameters from the sample entry instead.
  const bool has_dsi = dsi != nullptr && !dsi->Data.empty();
  const auto unsupported = [&] {
    return common::Fail(common::Sprintf("unsupported object type indication: 0x%.2x", oti));
  };

  if (state == kMP4V) {
    switch (oti) {
      case 0x20:
        if (!has_dsi) return common::Fail("unable to find decoder specific info");
        Codec = codecs::MPEG4Video{dsi->Data};
        break;
      case 0x61:
        if (!has_dsi) return common::Fail("unable to find decoder specific info");
        Codec = codecs::MPEG1Video{dsi->Data};
        break;
      case 0x6C:
        if (width == 0 || height == 0) return common::Fail("M-JPEG parameters not provided");
        Codec = codecs::MJPEG{width, height};
        break;
      default: return unsupported();
    }
  } else if (state == kMP4A) {
    switch (oti) {
      case 0x40: {
        if (!has_dsi) return common::Fail("unable to find decoder specific info");
        codecs::MPEG4Audio a;
        if (auto ok = a.Config.Unmarshal(dsi->Data); !ok) {
          return common::Fail(common::Errorf("invalid MPEG-4 Audio configuration: %w", ok.error()));
        }
        Codec = std::move(a);
        break;
      }
      case 0x6B: Codec = codecs::MPEG1Audio{sampleRate, channelCount}; break;
      default: return unsupported();
    }
  } else {
    // Reached when the esds is not under a fresh mp4v or mp4a entry, including a second esds after
    // kDone.
    return common::Fail(Unexpected(h.Type()));
  }
  state = kDone;
  return common::Ok();
}

common::Status CodecBoxesReader::Read(ReadHandle& h) {
  // Entries have depth 7, so a smaller depth means the walk has left the stsd. This must come
  // before the type checks, since the box that ends the description can have any type.
  if (h.Depth() < 7) {
    if (state == kDone) return common::Fail(ErrReadEnded);
    return common::Fail("codec information not found");
  }
  const BoxType t = h.Type();
  if (!t.IsPrintable()) return common::Ok();

  // Sample entries.
  const auto entry = [&](readState next, bool visual, bool audio) -> common::Status {
    // Any state but kInitial means an entry was already met, so a second one fails even after the
    // first has completed.
    if (state != kInitial) return common::Fail(Unexpected(t));
    // The entry's fields are decoded just for codecs whose record needs them; avc1, hvc1, av01 and
    // Opus get theirs from the configuration box.
    if (visual) {
      VisualSampleEntry e(t);
      if (auto ok = h.ReadPayloadInto(e); !ok) return ok;
      width = e.Width;
      height = e.Height;
      if (t == BoxType("vp09") && (width == 0 || height == 0)) return common::Fail("VP9 parameters not provided");
    }
    if (audio) {
      AudioSampleEntry e(t);
      if (auto ok = h.ReadPayloadInto(e); !ok) return ok;
      sampleRate = static_cast<int>(e.SampleRateInt());
      channelCount = e.ChannelCount;
    }
    // The state changes before the children are visited, since the configuration box among them is
    // accepted in that state alone.
    state = next;
    return h.Expand();
  };
  if (t == BoxType("avc1")) return entry(kH264, false, false);
  if (t == BoxType("hvc1") || t == BoxType("hev1")) return entry(kH265, false, false);
  if (t == BoxType("av01")) return entry(kAV1, false, false);
  if (t == BoxType("vp09")) return entry(kVP9, true, false);
  if (t == BoxType("mp4v")) return entry(kMP4V, true, false);
  if (t == BoxType("mp4a")) return entry(kMP4A, false, true);
  if (t == BoxType("Opus")) return entry(kOpus, false, false);
  if (t == BoxType("ac-3")) return entry(kAC3, false, true);
  if (t == BoxType("ec-3")) return entry(kEAC3, false, true);
  if (t == BoxType("ipcm")) return entry(kIPCM, false, true);
  if (t == BoxType("fLaC")) return entry(kFLAC, false, true);
  // Captions have no configuration box to wait for, so the entry itself finishes the reader and is
  // not expanded.
  if (t == BoxType("c608")) {
    if (state != kInitial) return common::Fail(Unexpected(t));
    state = kDone;
    return common::Ok();
  }

  // Configuration boxes: each read in its one state.
  const auto config = [&](readState want, Box& box) -> common::Status {
    // Checked before the payload is decoded. A repeated configuration box fails here because the
    // first one left kDone behind.
    if (state != want) return common::Fail(Unexpected(t));
    return h.ReadPayloadInto(box);
  };
  if (t == BoxType("esds")) return ReadEsds(h);
  if (t == BoxType("avcC")) {
    AvcC avcc;
    if (auto ok = config(kH264, avcc); !ok) return ok;
    auto c = H264Params(avcc);
    if (!c) return common::Fail(c.error());
    Codec = std::move(*c);
  } else if (t == BoxType("hvcC")) {
    HvcC hvcc;
    if (auto ok = config(kH265, hvcc); !ok) return ok;
    auto c = H265Params(hvcc);
    if (!c) return common::Fail(c.error());
    Codec = std::move(*c);
  } else if (t == BoxType("av1C")) {
    Av1C av1c;
    if (auto ok = config(kAV1, av1c); !ok) return ok;
    auto c = AV1Params(av1c);
    if (!c) return common::Fail(c.error());
    Codec = std::move(*c);
  } else if (t == BoxType("vpcC")) {
    VpcC vpcc;
    if (auto ok = config(kVP9, vpcc); !ok) return ok;
    Codec = codecs::VP9{width, height, vpcc.Profile, vpcc.BitDepth, vpcc.ChromaSubsampling, vpcc.VideoFullRangeFlag != 0};
  } else if (t == BoxType("dOps")) {
    DOps dops;
    if (auto ok = config(kOpus, dops); !ok) return ok;
    Codec = codecs::Opus{dops.OutputChannelCount};
  } else if (t == BoxType("dac3")) {
    Dac3 dac3;
    if (auto ok = config(kAC3, dac3); !ok) return ok;
    Codec = codecs::AC3{sampleRate, channelCount, dac3.Fscod, dac3.Bsid, dac3.Bsmod, dac3.Acmod, dac3.LfeOn != 0,
                        dac3.BitRateCode};
  } else if (t == BoxType("dec3")) {
    Dec3 dec3;
    if (auto ok = config(kEAC3, dec3); !ok) return ok;
    // NumIndSub is one less than the number of independent substreams, so 0 means one. The test
    // for an empty list protects the index below.
    if (dec3.NumIndSub != 0 || dec3.EC3Subs.empty()) {
      return common::Fail("multi-substream E-AC-3 content is not supported");
    }
    const auto& s = dec3.EC3Subs[0];
    Codec = codecs::EAC3{sampleRate, channelCount, dec3.DataRate, s.Asvc != 0, s.Bsmod, s.Acmod, s.LfeOn != 0,
                         s.NumDepSub, s.ChanLoc};
  } else if (t == BoxType("pcmC")) {
    PcmC pcmc;
    if (auto ok = config(kIPCM, pcmc); !ok) return ok;
    // Bit 0 of the format flags marks little-endian samples; rate and channels come from the ipcm
    // entry.
    Codec = codecs::LPCM{(pcmc.FormatFlags & 1) != 0, pcmc.PCMSampleSize, sampleRate, channelCount};
  } else if (t == BoxType("dfLa")) {
    DfLa dfla;
    if (auto ok = config(kFLAC, dfla); !ok) return ok;
    // The STREAMINFO content follows a four-byte metadata block header, and subspan(4) requires at
    // least that many bytes.
    if (dfla.MetadataBlocks.size() < 4) return common::Fail("FLAC dfLa box is too short");
    codecs::FLAC f;
    if (auto ok = f.StreamInfo.Unmarshal(common::ByteView(dfla.MetadataBlocks).subspan(4)); !ok) return ok;
    Codec = std::move(f);
  } else {
    return common::Ok();  // any other box: not read, not descended
  }
  // Reached only by branches that have filled Codec; every failure above returns with the state
  // unchanged.
  state = kDone;
  return common::Ok();
}

common::Status CodecBoxesReader::End() const {
  if (state == kDone) return common::Fail(ErrReadEnded);
  return common::Fail("codec information not found");
}

}  // namespace pelkora::mp4
