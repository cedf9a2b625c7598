// Reads the sample descriptions of an MP4 or fMP4 file with the library's box
// walker and sample-entry reader, and prints one JSON object per track with
// what the codec record says (codec, picture size, sample rate, channels):
//
//   mp4_codecs read in.mp4 [more.mp4 ...]
//   {"codec":"h264","width":160,"height":120}
//
// With "boxes", decodes every box of a registered kind and checks that its
// record encodes back to the bytes of the file; prints "<type> ok" or
// "<type> differs" per box type.
//
// With "hvcc", prints the hvcC box that the library writes for the file's
// H.265 track, then the one found in the file, as hexadecimal lines:
//
//   mp4_codecs hvcc in.mp4
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "medialib/codecs/av1/sequence_header.hpp"
#include "medialib/codecs/h264/sps.hpp"
#include "medialib/codecs/h265/sps.hpp"
#include "medialib/codecs/mpeg4video/config.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/boxes.hpp"
#include "medialib/formats/mp4/codec_boxes_reader.hpp"
#include "medialib/formats/mp4/codec_boxes_writer.hpp"

namespace e2e_tools::mp4_codecs {

namespace {

using namespace pelkora;

struct Track {
  std::optional<mp4::codecs::Codec> codec;
  common::Bytes hvcc;  // the file's own hvcC box, when there is one
};

// Walks moov/trak/mdia/minf/stbl and reads each stsd as the container readers do.
common::Result<std::vector<Track>> ReadTracks(common::ByteView file) {
  std::vector<Track> tracks;
  std::optional<mp4::CodecBoxesReader> reader;
  mp4::BytesReader src(file);
  auto ok = mp4::ReadBoxStructure(src, [&](mp4::ReadHandle& h) -> common::Status {
    if (reader) {
      if (h.Type() == mp4::BoxType("hvcC")) {
        auto box = h.ReadPayload();
        if (!box) return common::Fail(box.error());
        auto bytes = mp4::MarshalBox(**box);
        if (!bytes) return common::Fail(bytes.error());
        tracks.back().hvcc = *bytes;
      }
      auto r = reader->Read(h);
      if (r || !r.error().Is(mp4::ErrReadEnded)) return r;
      tracks.back().codec = reader->Codec;
      reader.reset();
    }
    const mp4::BoxType t = h.Type();
    if (t == mp4::BoxType("trak")) tracks.emplace_back();
    if (t == mp4::BoxType("stsd") && h.Depth() == 6) {
      reader.emplace();
      return h.Expand();
    }
    if (t == mp4::BoxType("moov") || t == mp4::BoxType("trak") || t == mp4::BoxType("mdia") ||
        t == mp4::BoxType("minf") || t == mp4::BoxType("stbl")) {
      return h.Expand();
    }
    return common::Ok();
  });
  if (!ok) return common::Fail(ok.error());
  if (reader) return common::Fail("parse error");
  return tracks;
}

// Channels of an AC-3 audio coding mode (ETSI TS 102 366 Table 4.3) and LFE.
int AC3Channels(int acmod, bool lfe) {
  static constexpr int kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
  return kChannels[acmod & 7] + (lfe ? 1 : 0);
}

// Channels added by the dependent substream's locations (ETSI TS 102 366
// Table E.1.4): bits 0..8 give 2, 2, 1, 1, 2, 2, 2, 1, 1 channels.
int ChanLocChannels(int chan_loc) {
  static constexpr int kPerBit[9] = {2, 2, 1, 1, 2, 2, 2, 1, 1};
  int n = 0;
  for (int b = 0; b < 9; ++b) {
    if ((chan_loc >> (8 - b)) & 1) n += kPerBit[b];
  }
  return n;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string Video(const char* codec, int w, int h) {
  return common::Sprintf("{\"codec\":%q,\"width\":%d,\"height\":%d}", codec, w, h);
}
std::string Audio(const std::string& codec, int rate, int channels) {
  return common::Sprintf("{\"codec\":%q,\"sample_rate\":%d,\"channels\":%d}", codec, rate, channels);
}

std::string Describe(const mp4::codecs::Codec& c) {
  namespace codecs = mp4::codecs;
  return std::visit(
      Overloaded{
          [](const codecs::H264& r) {
            h264::SPS sps;
            if (!sps.Unmarshal(r.SPS)) return std::string("{\"error\":\"sps\"}");
            return Video("h264", sps.Width(), sps.Height());
          },
          [](const codecs::H265& r) {
            h265::SPS sps;
            if (!sps.Unmarshal(r.SPS)) return std::string("{\"error\":\"sps\"}");
            return Video("hevc", sps.Width(), sps.Height());
          },
          [](const codecs::AV1& r) {
            av1::SequenceHeader sh;
            if (!sh.Unmarshal(r.SequenceHeader)) return std::string("{\"error\":\"sequence header\"}");
            return Video("av1", sh.Width(), sh.Height());
          },
          [](const codecs::VP9& r) { return Video("vp9", r.Width, r.Height); },
          [](const codecs::MJPEG& r) { return Video("mjpeg", r.Width, r.Height); },
          [](const codecs::MPEG4Video& r) {
            return common::Sprintf("{\"codec\":\"mpeg4\",\"config_valid\":%t}",
                                   static_cast<bool>(mpeg4video::IsValidConfig(r.Config)));
          },
          [](const codecs::MPEG1Video&) { return std::string("{\"codec\":\"mpeg1video\"}"); },
          [](const codecs::Opus& r) { return Audio("opus", 48000, r.ChannelCount); },
          [](const codecs::MPEG4Audio& r) { return Audio("aac", r.Config.SampleRate, r.Config.ChannelCount); },
          [](const codecs::MPEG1Audio& r) { return Audio("mp3", r.SampleRate, r.ChannelCount); },
          [](const codecs::AC3& r) { return Audio("ac3", r.SampleRate, AC3Channels(r.Acmod, r.LfeOn)); },
          [](const codecs::EAC3& r) {
            const int dependent = r.NumDepSub > 0 ? ChanLocChannels(r.ChanLoc) : 0;
            return Audio("eac3", r.SampleRate, AC3Channels(r.Acmod, r.LfeOn) + dependent);
          },
          [](const codecs::LPCM& r) {
            return Audio(common::Sprintf("pcm_s%d%s", r.BitDepth, r.LittleEndian ? "le" : "be"), r.SampleRate,
                         r.ChannelCount);
          },
          [](const codecs::FLAC& r) {
            return Audio("flac", static_cast<int>(r.StreamInfo.SampleRate), r.StreamInfo.ChannelCount);
          },
      },
      c);
}

// The hvcC that the library writes for an H.265 record.
common::Result<common::Bytes> OurHvcC(const mp4::codecs::Codec& c) {
  mp4::CodecInfo info;
  if (auto ok = info.Fill(c); !ok) return common::Fail(ok.error());
  seekablebuffer::Buffer buf;
  mp4::Writer w(buf);
  if (auto ok = mp4::WriteCodecBoxes(w, c, 1, info, 0, 0); !ok) return common::Fail(ok.error());
  if (auto ok = w.EndBox(); !ok) return common::Fail(ok.error());
  const common::ByteView entry = buf.Bytes();
  const common::ByteView hvcc = entry.subspan(8 + 78);  // after the hvc1 header and its fields
  return common::Bytes(hvcc.begin(), hvcc.end());
}

}  // namespace

// Every box of a registered kind: container records against the bytes of
// their own fields, leaf records against the whole box.
int CheckBoxes(common::ByteView file) {
  std::map<std::string, bool> same;
  mp4::BytesReader src(file);
  auto ok = mp4::ReadBoxStructure(src, [&](mp4::ReadHandle& h) -> common::Status {
    auto kind = mp4::FindBoxKind(h.Type());
    if (!kind) return common::Ok();
    auto box = h.ReadPayload();
    if (!box) return common::Fail(box.error());
    auto bytes = mp4::MarshalBox(**box);
    if (!bytes) return common::Fail(bytes.error());
    const auto& info = h.Info();
    auto original = file.subspan(static_cast<size_t>(info.Offset), static_cast<size_t>(info.Size));
    bool equal;
    if (kind->HasChildren) {
      // the record's own fields, then the children
      const size_t own = bytes->size() - 8;
      equal = info.HeaderSize == 8 && original.size() >= 8 + own &&
              std::equal(bytes->begin() + 8, bytes->end(), original.begin() + 8);
    } else {
      equal = info.HeaderSize == 8 && std::equal(bytes->begin(), bytes->end(), original.begin(), original.end());
    }
    auto [it, fresh] = same.emplace(h.Type().String(), equal);
    if (!fresh) it->second = it->second && equal;
    return kind->HasChildren ? h.Expand() : common::Ok();
  });
  if (!ok) {
    std::fprintf(stderr, "%s\n", std::string(ok.error().Message()).c_str());
    return 1;
  }
  for (const auto& [type, equal] : same) std::printf("%s %s\n", type.c_str(), equal ? "ok" : "differs");
  return 0;
}

int Run(const std::string& mode, const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (mode == "boxes") return CheckBoxes(data);
  auto tracks = ReadTracks(data);
  if (!tracks) {
    std::fprintf(stderr, "%s\n", std::string(tracks.error().Message()).c_str());
    return 1;
  }
  for (const auto& t : *tracks) {
    if (!t.codec) {
      std::puts("{\"codec\":null}");
      continue;
    }
    if (mode == "read") {
      std::puts(Describe(*t.codec).c_str());
      continue;
    }
    auto ours = OurHvcC(*t.codec);
    if (!ours) {
      std::fprintf(stderr, "%s\n", std::string(ours.error().Message()).c_str());
      return 1;
    }
    std::printf("%s\n%s\n", common::HexEncode(*ours).c_str(), common::HexEncode(t.hvcc).c_str());
  }
  return 0;
}

int Main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (argc < 3 || (mode != "read" && mode != "hvcc" && mode != "boxes")) {
    std::fputs("usage: mp4_codecs read|boxes|hvcc in.mp4...\n", stderr);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    if (int rc = Run(argv[1], argv[i]); rc != 0) return rc;
  }
  return 0;
}

}  // namespace e2e_tools::mp4_codecs
