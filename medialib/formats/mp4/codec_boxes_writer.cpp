/*
 * Turns a codec record into the MP4 sample entry and decoder configuration box that describe a
 * track. The work has two steps that share a CodecInfo: Fill validates the parameters and stores
 * the frame size and parsed headers, then WriteCodecBoxes reads them back while it writes. Fill
 * therefore has to succeed first; the H.264, H.265 and AV1 branches return an error if their
 * parsed header is absent. Both steps pick their branch by visiting the codec variant. The sample
 * entry is started here but not ended, so code that runs after WriteCodecBoxes can still add to it
 * and has to close it.
 */
#include "medialib/formats/mp4/codec_boxes_writer.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/formats/mp4/boxes.hpp"

namespace pelkora::mp4 {
namespace {

// Merges several lambdas into one callable: it inherits from each and pulls in every operator(),
// so std::visit selects the branch by ordinary overload resolution on the variant's held type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce its lambda types from the braces; before C++20 an aggregate without
// constructors needs this guide.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// 16.16 fixed point, kept to 32 bits.
uint32_t FixedRate(int rate) { return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(rate)) << 16); }

// Base of the video entries. The size comes from what Fill stored, not from the codec record, and
// is cut to the 16 bits that the entry's fields hold.
VisualSampleEntry VisualEntry(BoxType type, const CodecInfo& info) {
  VisualSampleEntry e(type);
  e.Width = static_cast<uint16_t>(info.frameWidth);
  e.Height = static_cast<uint16_t>(info.frameHeight);
  return e;
}

AudioSampleEntry AudioEntry(BoxType type, int channels, int sample_size, int rate) {
  AudioSampleEntry e(type);
  e.ChannelCount = static_cast<uint16_t>(channels);
  e.SampleSize = static_cast<uint16_t>(sample_size);
  // 44100 (0xAC44) becomes 0xAC440000. Only the low 16 bits of the integer rate survive the shift,
  // so 96000 (0x17700) is stored as 0x77000000.
  e.SampleRate = FixedRate(rate);
  return e;
}

// esds with an ES_Descriptor, a DecoderConfigDescriptor, the decoder-specific
// info when there is one, and an SLConfigDescriptor with predefined = 2.
Esds MakeEsds(int track_id, uint8_t object_type, uint8_t stream_type, const common::Bytes& dsi, uint32_t avg,
              uint32_t max) {
  // The sizes below are worked out by hand and count 5 bytes of tag and length for each nested
  // descriptor. The decoder config has 13 bytes of its own, plus 5 + l with specific info. The ES
  // descriptor has 3 of its own, then 5 + 13 for the decoder config and 5 + 1 for the SL config,
  // giving 27. With l = 2 the decoder config is 20 and the ES descriptor 34. Adding a field or
  // descriptor means changing these sums.
  const auto l = static_cast<uint32_t>(dsi.size());
  Esds esds;
  Descriptor es;
  es.Tag = ESDescrTag;
  es.Size = dsi.empty() ? 27 : l + 32;
  es.ES = ESDescriptor{};
  es.ES->ESID = static_cast<uint16_t>(track_id);
  esds.Descriptors.push_back(std::move(es));

  Descriptor dc;
  dc.Tag = DecoderConfigDescrTag;
  dc.Size = dsi.empty() ? 13 : l + 18;
  dc.DecoderConfig = DecoderConfigDescriptor{};
  dc.DecoderConfig->ObjectTypeIndication = object_type;
  dc.DecoderConfig->StreamType = stream_type;
  dc.DecoderConfig->Reserved = true;
  dc.DecoderConfig->MaxBitrate = max;
  dc.DecoderConfig->AvgBitrate = avg;
  esds.Descriptors.push_back(std::move(dc));

  // This test has to agree with the two dsi.empty() size choices above. An empty dsi leaves the
  // descriptor out altogether, header included, as happens for M-JPEG and MPEG-1 audio.
  if (!dsi.empty()) {
    Descriptor d;
    d.Tag = DecSpecificInfoTag;
    d.Size = l;
    d.Data = dsi;
    esds.Descriptors.push_back(std::move(d));
  }

  Descriptor sl;
  sl.Tag = SLConfigDescrTag;
  sl.Size = 1;
  sl.Data = {2};
  esds.Descriptors.push_back(std::move(sl));
  return esds;
}

// fscod of AC-3 and E-AC-3 (ETSI TS 102 366 Table 4.1).
common::Result<uint8_t> Fscod(int rate) {
  switch (rate) {
    case 48000: return uint8_t{0};
    case 44100: return uint8_t{1};
    case 32000: return uint8_t{2};
    // A rate without a code is refused instead of being mapped to a near one, so 22050 ends in an
    // error.
    default: return common::Fail(common::Sprintf("unsupported sample rate: %v", rate));
  }
}

// Starts the entry and writes one configuration box into it.
common::Status EntryWith(Writer& w, const Box& entry, const Box& config) {
  // The entry goes first because the configuration box is its child and has to land inside it.
  if (auto ok = w.WriteBoxStart(entry); !ok) return common::Fail(ok.error());
  if (auto ok = w.WriteBox(config); !ok) return common::Fail(ok.error());
  return common::Ok();
}

}  // namespace

// Builds the H.265 configuration from two views of one parameter set: sps supplies the parsed
// fields, c.SPS the raw bytes. They have to belong together, and c.SPS must hold at least the
// 2-byte NAL header that is skipped below.
common::Result<HvcC> MakeHvcC(const codecs::H265& c, const h265::SPS& sps) {
  const auto& ptl = sps.ProfileTierLevel;
  HvcC h;
  h.GeneralProfileSpace = ptl.GeneralProfileSpace;
  h.GeneralTierFlag = ptl.GeneralTierFlag;
  h.GeneralProfileIdc = ptl.GeneralProfileIdc;
  for (size_t j = 0; j < 32; ++j) {
    // Flag 0 goes to the most significant bit, as in the bitstream: flags 1 and 2 set give
    // 0x40000000 | 0x20000000 = 0x60000000.
    if (ptl.GeneralProfileCompatibilityFlag[j]) h.GeneralProfileCompatibilityFlags |= 1u << (31 - j);
  }
  // The 48 bits of constraint flags follow the compatibility flags in the
  // SPS RBSP: bytes 6 to 11 after the NAL header (7.3.2.2, 7.3.3). They are
  // taken from the RBSP, since in the NAL unit emulation-prevention bytes may
  // stand among them (the usual 00 00 03 of Main profile streams).
  const common::Bytes rbsp = h264::EmulationPreventionRemove(common::ByteView(c.SPS).subspan(2));
  // Guards the copy below, which reads up to index 11. The length is checked after the
  // emulation-prevention bytes are gone, since removal can shorten the data.
  if (rbsp.size() < 12) return common::Fail("H265 SPS is too short");
  std::copy(rbsp.begin() + 6, rbsp.begin() + 12, h.GeneralConstraintIndicator.begin());
  h.GeneralLevelIdc = ptl.GeneralLevelIdc;
  // Zero in this field, in ParallelismType and in the two frame rate fields says that nothing is
  // stated about them.
  h.MinSpatialSegmentationIdc = 0;
  h.ParallelismType = 0;
  h.ChromaFormatIdc = static_cast<uint8_t>(sps.ChromaFormatIdc);
  h.BitDepthLumaMinus8 = static_cast<uint8_t>(sps.BitDepthLumaMinus8);
  h.BitDepthChromaMinus8 = static_cast<uint8_t>(sps.BitDepthChromaMinus8);
  h.AvgFrameRate = 0;
  h.ConstantFrameRate = 0;
  // The SPS stores the count less one, so a stream with a single layer has 0 there and gets 1
  // here.
  h.NumTemporalLayers = static_cast<uint8_t>(sps.MaxSubLayersMinus1 + 1);
  h.TemporalIdNested = sps.TemporalIDNestingFlag;
  // Declares 4-byte NAL unit lengths, so the samples of the track have to use 4-byte length
  // prefixes.
  h.LengthSizeMinusOne = 3;
  // One array per parameter set, keyed by NAL unit type: 32 VPS, 33 SPS, 34 PPS. Emptiness is not
  // checked again here; Fill rejects empty sets.
  h.NaluArrays = {
      HvcCNaluArray{false, 32, {c.VPS}},
      HvcCNaluArray{false, 33, {c.SPS}},
      HvcCNaluArray{false, 34, {c.PPS}},
  };
  return h;
}

// Each branch checks and parses before it assigns a member, so a failed call leaves this object as
// it was.
common::Status CodecInfo::Fill(const codecs::Codec& codec) {
  return std::visit(
      Overloaded{
          [&](const codecs::H265& c) -> common::Status {
            if (c.VPS.empty() || c.SPS.empty() || c.PPS.empty()) return common::Fail("H265 parameters not provided");
            h265::SPS sps;
            if (auto ok = sps.Unmarshal(c.SPS); !ok) {
              return common::Fail(common::Errorf("unable to parse H265 SPS: %w", ok.error()));
            }
            frameWidth = sps.Width();
            frameHeight = sps.Height();
            // The move comes last because Width() and Height() still need the parsed SPS.
            spsH265 = std::move(sps);
            return common::Ok();
          },
          [&](const codecs::H264& c) -> common::Status {
            if (c.SPS.empty() || c.PPS.empty()) return common::Fail("H264 parameters not provided");
            h264::SPS sps;
            if (auto ok = sps.Unmarshal(c.SPS); !ok) {
              return common::Fail(common::Errorf("unable to parse H264 SPS: %w", ok.error()));
            }
            frameWidth = sps.Width();
            frameHeight = sps.Height();
            spsH264 = std::move(sps);
            return common::Ok();
          },
          [&](const codecs::AV1& c) -> common::Status {
            av1::SequenceHeader sh;
            if (auto ok = sh.Unmarshal(c.SequenceHeader); !ok) {
              return common::Fail(common::Errorf("unable to parse AV1 sequence header: %w", ok.error()));
            }
            frameWidth = sh.Width();
            frameHeight = sh.Height();
            av1SeqHeader = std::move(sh);
            return common::Ok();
          },
          [&](const codecs::VP9& c) -> common::Status {
            // A zero width is taken to mean that the stream parameters are not known yet.
            if (c.Width == 0) return common::Fail("VP9 parameters not provided");
            frameWidth = c.Width;
            frameHeight = c.Height;
            return common::Ok();
          },
          [&](const codecs::MJPEG& c) -> common::Status {
            if (c.Width == 0) return common::Fail("M-JPEG parameters not provided");
            frameWidth = c.Width;
            frameHeight = c.Height;
            return common::Ok();
          },
          [&](const codecs::MPEG4Video& c) -> common::Status {
            if (c.Config.empty()) return common::Fail("MPEG-4 Video config not provided");
            // The frame size is not read from the config here; these fixed values end up in the
            // sample entry. MPEG-1/2 video does the same.
            frameWidth = 800;
            frameHeight = 600;
            return common::Ok();
          },
          [&](const codecs::MPEG1Video& c) -> common::Status {
            if (c.Config.empty()) return common::Fail("MPEG-1/2 Video config not provided");
            frameWidth = 800;
            frameHeight = 600;
            return common::Ok();
          },
          [&](const auto&) -> common::Status {  // the audio records
            // The catch-all loses to any exact match above. A video type added to the variant
            // without its own branch would compile, land here and get a 0 by 0 frame.
            frameWidth = 0;
            frameHeight = 0;
            return common::Ok();
          },
      },
      codec);
}

// There is no catch-all in this visitor, so a new codec type does not compile until it has a
// branch. The track ID and bitrates are used just by the branches that write an esds box.
common::Status WriteCodecBoxes(Writer& w, const codecs::Codec& codec, int trackID, const CodecInfo& info,
                               uint32_t avgBitrate, uint32_t maxBitrate) {
  return std::visit(
      Overloaded{
          [&](const codecs::H264& c) -> common::Status {
            // The size check covers the read of SPS[2] below: byte 0 is the NAL header, byte 1 the
            // profile and byte 2 the constraint flags.
            if (!info.spsH264 || c.SPS.size() < 3) return common::Fail("H264 parameters not provided");
            AvcC avcc;
            avcc.ConfigurationVersion = 1;
            avcc.Profile = info.spsH264->ProfileIdc;
            avcc.ProfileCompatibility = c.SPS[2];
            avcc.Level = info.spsH264->LevelIdc;
            avcc.LengthSizeMinusOne = 3;
            avcc.SequenceParameterSets = {c.SPS};
            avcc.PictureParameterSets = {c.PPS};
            return EntryWith(w, VisualEntry("avc1", info), avcc);
          },
          [&](const codecs::H265& c) -> common::Status {
            if (!info.spsH265) return common::Fail("H265 parameters not provided");
            auto hvcc = MakeHvcC(c, *info.spsH265);
            if (!hvcc) return common::Fail(hvcc.error());
            return EntryWith(w, VisualEntry("hvc1", info), *hvcc);
          },
          [&](const codecs::AV1& c) -> common::Status {
            if (!info.av1SeqHeader) return common::Fail("AV1 sequence header not provided");
            const auto& sh = *info.av1SeqHeader;
            // The list has one element because the sequence header is the only OBU put in the
            // configuration box.
            auto obus = av1::Bitstream::MarshalOBUs(std::vector<common::ByteView>{c.SequenceHeader});
            if (!obus) return common::Fail(obus.error());
            Av1C av1c;
            av1c.Marker = 1;
            av1c.Version = 1;
            av1c.SeqProfile = sh.SeqProfile;
            // Just the first operating point is described. An empty list gives level 0 and, on the
            // next line, tier 0; testing for empty first keeps index 0 from being read.
            av1c.SeqLevelIdx0 = sh.SeqLevelIdx.empty() ? 0 : sh.SeqLevelIdx[0];
            av1c.SeqTier0 = !sh.SeqTier.empty() && sh.SeqTier[0] ? 1 : 0;
            av1c.HighBitdepth = sh.ColorConfig.HighBitDepth ? 1 : 0;
            av1c.TwelveBit = sh.ColorConfig.TwelveBit ? 1 : 0;
            av1c.Monochrome = sh.ColorConfig.MonoChrome ? 1 : 0;
            av1c.ChromaSubsamplingX = sh.ColorConfig.SubsamplingX ? 1 : 0;
            av1c.ChromaSubsamplingY = sh.ColorConfig.SubsamplingY ? 1 : 0;
            av1c.ChromaSamplePosition = static_cast<uint8_t>(sh.ColorConfig.ChromaSamplePosition);
            av1c.ConfigOBUs = std::move(*obus);
            return EntryWith(w, VisualEntry("av01", info), av1c);
          },
          [&](const codecs::VP9& c) -> common::Status {
            VpcC vpcc;
            vpcc.Version = 1;
            vpcc.Profile = c.Profile;
            // The level is fixed and not derived from the stream, unlike the profile and bit depth
            // around it.
            vpcc.Level = 10;
            vpcc.BitDepth = c.BitDepth;
            vpcc.ChromaSubsampling = c.ChromaSubsampling;
            vpcc.VideoFullRangeFlag = c.ColorRange ? 1 : 0;
            return EntryWith(w, VisualEntry("vp09", info), vpcc);
          },
          [&](const codecs::MPEG4Video& c) -> common::Status {
            return EntryWith(w, VisualEntry("mp4v", info), MakeEsds(trackID, 0x20, 4, c.Config, avgBitrate, maxBitrate));
          },
          [&](const codecs::MPEG1Video& c) -> common::Status {
            return EntryWith(w, VisualEntry("mp4v", info), MakeEsds(trackID, 0x61, 4, c.Config, avgBitrate, maxBitrate));
          },
          [&](const codecs::MJPEG&) -> common::Status {
            return EntryWith(w, VisualEntry("mp4v", info), MakeEsds(trackID, 0x6C, 4, {}, avgBitrate, maxBitrate));
          },
          [&](const codecs::Opus& c) -> common::Status {
            DOps dops;
            dops.OutputChannelCount = static_cast<uint8_t>(c.ChannelCount);
            // Pre-skip is counted in samples at 48 kHz, so 312 samples are 6.5 ms.
            dops.PreSkip = 312;
            dops.InputSampleRate = 48000;
            return EntryWith(w, AudioEntry("Opus", c.ChannelCount, 16, 48000), dops);
          },
          [&](const codecs::MPEG4Audio& c) -> common::Status {
            int channels = c.Config.ChannelCount;
            // Without an explicit count the channel configuration decides. Values 1 to 6 equal the
            // number of channels, but 7 means 8 channels, so it needs its own case. Zero, or
            // anything above 7, is an error.
            if (channels == 0) {
              if (c.Config.ChannelConfig >= 1 && c.Config.ChannelConfig <= 6) {
                channels = c.Config.ChannelConfig;
              } else if (c.Config.ChannelConfig == 7) {
                channels = 8;
              } else {
                return common::Fail("MPEG-4 audio channelConfig = 0 is not supported (yet)");
              }
            }
            // The marshalled config becomes the decoder-specific info of the esds. It is built
            // before EntryWith runs, so a failure here writes nothing.
            auto asc = c.Config.Marshal();
            if (!asc) return common::Fail(asc.error());
            return EntryWith(w, AudioEntry("mp4a", channels, 16, c.Config.SampleRate),
                             MakeEsds(trackID, 0x40, 5, *asc, avgBitrate, maxBitrate));
          },
          [&](const codecs::MPEG1Audio& c) -> common::Status {
            return EntryWith(w, AudioEntry("mp4a", c.ChannelCount, 16, c.SampleRate),
                             MakeEsds(trackID, 0x6B, 5, {}, avgBitrate, maxBitrate));
          },
          [&](const codecs::AC3& c) -> common::Status {
            if (auto ok = w.WriteBoxStart(AudioEntry("ac-3", c.ChannelCount, 16, c.SampleRate)); !ok) {
              return common::Fail(ok.error());
            }
            auto fscod = Fscod(c.SampleRate);
            if (!fscod) return common::Fail(fscod.error());
            Dac3 dac3;
            dac3.Fscod = *fscod;
            dac3.Bsid = c.Bsid;
            dac3.Bsmod = c.Bsmod;
            dac3.Acmod = c.Acmod;
            dac3.LfeOn = c.LfeOn ? 1 : 0;
            dac3.BitRateCode = c.BitRateCode;
            if (auto ok = w.WriteBox(dac3); !ok) return common::Fail(ok.error());
            return common::Ok();
          },
          [&](const codecs::EAC3& c) -> common::Status {
            if (auto ok = w.WriteBoxStart(AudioEntry("ec-3", c.ChannelCount, 16, c.SampleRate)); !ok) {
              return common::Fail(ok.error());
            }
            auto fscod = Fscod(c.SampleRate);
            if (!fscod) return common::Fail(fscod.error());
            Dec3 dec3;
            dec3.DataRate = c.DataRate;
            // The field holds the number of independent substreams less one, so 0 matches the
            // single element placed in EC3Subs below.
            dec3.NumIndSub = 0;
            Dec3Substream s;
            s.Fscod = *fscod;
            // Constant for this codec, whereas the AC-3 branch copies Bsid from the codec record.
            s.Bsid = 16;
            s.Asvc = c.Asvc ? 1 : 0;
            s.Bsmod = c.Bsmod;
            s.Acmod = c.Acmod;
            s.LfeOn = c.LfeOn ? 1 : 0;
            s.NumDepSub = c.NumDepSub;
            s.ChanLoc = c.ChanLoc;
            dec3.EC3Subs = {s};
            if (auto ok = w.WriteBox(dec3); !ok) return common::Fail(ok.error());
            return common::Ok();
          },
          [&](const codecs::LPCM& c) -> common::Status {
            PcmC pcmc;
            pcmc.FormatFlags = c.LittleEndian ? 1 : 0;
            // The depth also goes into the sample entry below; both come from c.BitDepth so that
            // the two boxes agree.
            pcmc.PCMSampleSize = static_cast<uint8_t>(c.BitDepth);
            return EntryWith(w, AudioEntry("ipcm", c.ChannelCount, c.BitDepth, c.SampleRate), pcmc);
          },
          [&](const codecs::FLAC& c) -> common::Status {
            auto si = c.StreamInfo.Marshal();
            if (!si) return common::Fail(si.error());
            DfLa dfla;
            // One metadata block: last-metadata-block flag set, type 0
            // (STREAMINFO), 24-bit length, body.
            auto& blocks = dfla.MetadataBlocks;
            // Sized before the indexed writes and the copy, which do not grow the vector. A
            // 34-byte STREAMINFO gives 38 bytes, starting 80 00 00 22.
            blocks.resize(4 + si->size());
            blocks[0] = 0x80;
            blocks[1] = static_cast<uint8_t>(si->size() >> 16);
            blocks[2] = static_cast<uint8_t>(si->size() >> 8);
            blocks[3] = static_cast<uint8_t>(si->size());
            std::copy(si->begin(), si->end(), blocks.begin() + 4);
            return EntryWith(w,
                             AudioEntry("fLaC", c.StreamInfo.ChannelCount, c.StreamInfo.BitDepth,
                                        static_cast<int>(c.StreamInfo.SampleRate)),
                             dfla);
          },
      },
      codec);
}

}  // namespace pelkora::mp4
