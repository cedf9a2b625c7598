// Feeds the units of a file (MPEG-TS read with the MPEG-TS reader, MP4 with
// the progressive MP4 reader) into the HLS muxer with a Directory, as fast
// as they are read, and keeps what the muxer made, so that a test can look
// at every segment with ffprobe and ffmpeg:
//
//   hls_mux VARIANT IN OUTDIR [--klv]
//
// VARIANT is mpegts, fmp4 or lowLatency. The muxer stores its segments in
// OUTDIR/work; at the end every finished segment is linked into OUTDIR, the
// init file of each fMP4 stream is written as OUTDIR/<stream>_init.mp4, and
// one line per stream is printed: its id and its finished segments in order. With --klv (MPEG-TS input) a KLV track is
// added and one KLV unit written with each video access unit. Errors go to
// stderr and the exit status is 1.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <variant>

#include "common/io.hpp"
#include "hlslib/muxer/access_test_util.hpp"
#include "hlslib/muxer/dts_test_util.hpp"
#include "hlslib/muxer/internal.hpp"
#include "hlslib/muxer/muxer.hpp"
#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/formats/mpegts/codecs/codecs.hpp"
#include "medialib/formats/mpegts/reader.hpp"
#include "medialib/formats/pmp4/presentation.hpp"

namespace e2e_tools::hls_mux {

namespace {

using namespace pelkora;
using sundrel::MultiplyAndDivide;
namespace fs = std::filesystem;
namespace hc = sundrel::codecs;

const sundrel::NTP kStart = sundrel::NTP(std::chrono::seconds(1700000000));

sundrel::NTP NTPOf(int64_t pts, int rate) {
  return kStart + std::chrono::duration_cast<sundrel::NTP::duration>(sundrel::TimestampToDuration(pts, rate));
}

int Exit(const common::Error& e) {
  std::fprintf(stderr, "%s\n", e.String().c_str());
  return 1;
}

// One unit of an MP4 track, in the track's HLS clock.
struct Unit {
  int track;
  bool key;
  int64_t dts;  // for ordering, in nanoseconds
  int64_t pts;  // in the HLS clock of the track
  common::SharedBytes payload;
};

std::optional<hc::Codec> ToHLS(const mp4::codecs::Codec& c) {
  if (const auto* x = std::get_if<mp4::codecs::H264>(&c)) return hc::H264{x->SPS, x->PPS};
  if (const auto* x = std::get_if<mp4::codecs::H265>(&c)) return hc::H265{x->VPS, x->SPS, x->PPS};
  if (const auto* x = std::get_if<mp4::codecs::AV1>(&c)) return hc::AV1{x->SequenceHeader};
  if (const auto* x = std::get_if<mp4::codecs::VP9>(&c)) {
    return hc::VP9{x->Width, x->Height, x->Profile, x->BitDepth, x->ChromaSubsampling, x->ColorRange};
  }
  if (const auto* x = std::get_if<mp4::codecs::Opus>(&c)) return hc::Opus{x->ChannelCount};
  if (const auto* x = std::get_if<mp4::codecs::MPEG4Audio>(&c)) return hc::MPEG4Audio{x->Config};
  if (const auto* x = std::get_if<mp4::codecs::FLAC>(&c)) return hc::FLAC{x->StreamInfo};
  return std::nullopt;
}

int ClockRate(const hc::Codec& c) {
  if (const auto* a = std::get_if<hc::MPEG4Audio>(&c)) return a->Config.SampleRate;
  if (const auto* f = std::get_if<hc::FLAC>(&c)) return static_cast<int>(f->StreamInfo.SampleRate);
  if (std::holds_alternative<hc::Opus>(c)) return 48000;
  return 90000;
}

// MP4 keeps the parameter sets in the sample entry; a live stream carries
// them in band, in front of every random-access unit, as done here.
common::Status WriteUnit(sundrel::Muxer& m, const sundrel::Track& t, const hc::Codec& entry, bool key, sundrel::NTP ntp,
                         int64_t pts, const common::SharedBytes& payload, sundrel::testing::DecodeTimes& times) {
  if (std::holds_alternative<hc::H264>(t.Codec) || std::holds_alternative<hc::H265>(t.Codec)) {
    auto nalus = h264::AVCC::Unmarshal(payload);
    if (!nalus) return common::Fail(nalus.error());
    h264::NALUs au;
    if (const auto* c = std::get_if<hc::H264>(&entry); c && key) au = {c->SPS, c->PPS};
    if (const auto* c = std::get_if<hc::H265>(&entry); c && key) au = {c->VPS, c->SPS, c->PPS};
    au.insert(au.end(), nalus->begin(), nalus->end());
    const bool h264 = std::holds_alternative<hc::H264>(t.Codec);
    auto dts = h264 ? times.H264(au, pts) : times.H265(au, pts);
    if (!dts) return common::Fail(dts.error());
    if (h264) return m.WriteH264(t, ntp, pts, *dts, au);
    return m.WriteH265(t, ntp, pts, *dts, au);
  }
  if (std::holds_alternative<hc::AV1>(t.Codec)) {
    av1::Bitstream bs;
    if (auto ok = bs.Unmarshal(payload); !ok) return ok;
    std::vector<common::ByteView> obus(bs.OBUs.begin(), bs.OBUs.end());
    return m.WriteAV1(t, ntp, pts, obus);
  }
  if (std::holds_alternative<hc::VP9>(t.Codec)) return m.WriteVP9(t, ntp, pts, payload);
  if (std::holds_alternative<hc::FLAC>(t.Codec)) return m.WriteFLAC(t, ntp, pts, payload);
  const common::ByteView one = payload;
  if (std::holds_alternative<hc::Opus>(t.Codec)) return m.WriteOpus(t, ntp, pts, {&one, 1});
  return m.WriteMPEG4Audio(t, ntp, pts, {&one, 1});
}

common::Status FeedMP4(sundrel::Muxer& m, const common::Bytes& file) {
  mp4::BytesReader src(file);
  pmp4::Presentation p;
  if (auto ok = p.Unmarshal(src); !ok) return ok;
  std::vector<Unit> units;
  std::vector<hc::Codec> entries;
  for (const auto& t : p.Tracks) {
    auto codec = ToHLS(t.Codec);
    if (!codec) return common::Fail("unsupported codec");
    auto track = std::make_shared<sundrel::Track>();
    track->Codec = *codec;
    track->ClockRate = ClockRate(*codec);
    entries.push_back(*codec);
    const int index = static_cast<int>(m.Tracks.size());
    m.Tracks.push_back(track);
    int64_t dts = t.TimeOffset;
    for (const auto& s : t.Samples) {
      auto payload = s.GetPayload();
      if (!payload) return common::Fail(payload.error());
      const int64_t pts = MultiplyAndDivide(dts + s.PTSOffset, track->ClockRate, t.TimeScale);
      units.push_back({index, !s.IsNonSyncSample, MultiplyAndDivide(dts, 1000000000, t.TimeScale), pts, *payload});
      dts += s.Duration;
    }
  }
  std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) { return a.dts < b.dts; });
  if (auto ok = m.Start(); !ok) return ok;
  std::map<int, sundrel::testing::DecodeTimes> times;
  for (const auto& u : units) {
    const auto& t = *m.Tracks[static_cast<size_t>(u.track)];
    const auto& entry = entries[static_cast<size_t>(u.track)];
    if (auto ok = WriteUnit(m, t, entry, u.key, NTPOf(u.pts, t.ClockRate), u.pts, u.payload, times[u.track]); !ok) {
      return ok;
    }
  }
  return common::Ok();
}

common::Status FeedTS(sundrel::Muxer& m, const common::Bytes& file, bool klv) {
  common::BytesReader src(file);
  mpegts::Reader r;
  r.R = &src;
  if (auto ok = r.Initialize(); !ok) return ok;
  std::shared_ptr<sundrel::Track> klv_track;
  std::vector<std::function<void()>> bind;
  for (const auto& tt : r.Tracks()) {
    auto track = std::make_shared<sundrel::Track>();
    if (dynamic_cast<const mpegts::codecs::H264*>(tt->Codec.get()) != nullptr) {
      track->Codec = hc::H264{};
      track->ClockRate = 90000;
      auto times = std::make_shared<sundrel::testing::DecodeTimes>();
      r.OnDataH264(*tt, [&m, track, &klv_track, times](int64_t pts, int64_t,
                                                       std::span<const common::SharedBytes> nalus) {
        const std::vector<common::ByteView> au(nalus.begin(), nalus.end());
        auto dts = times->H264(au, pts);
        if (!dts) return common::Status(common::Fail(dts.error()));
        if (auto ok = m.WriteH264(*track, NTPOf(pts, 90000), pts, *dts, au); !ok) return ok;
        if (!klv_track) return common::Ok();
        // A KLV set: universal key, BER length, value.
        common::Bytes unit = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,
                              0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x04};
        for (int i = 0; i < 4; ++i) unit.push_back(static_cast<uint8_t>(pts >> (8 * i)));
        return m.WriteKLV(*klv_track, NTPOf(pts, 90000), pts, unit);
      });
    } else if (const auto* a = dynamic_cast<const mpegts::codecs::MPEG4Audio*>(tt->Codec.get())) {
      track->Codec = hc::MPEG4Audio{a->Config};
      track->ClockRate = a->Config.SampleRate;
      r.OnDataMPEG4Audio(*tt, [&m, track](int64_t pts90, std::span<const common::SharedBytes> aus) {
        const int64_t pts = MultiplyAndDivide(pts90, track->ClockRate, 90000);
        std::vector<common::ByteView> views(aus.begin(), aus.end());
        return m.WriteMPEG4Audio(*track, NTPOf(pts, track->ClockRate), pts, views);
      });
    } else {
      continue;
    }
    m.Tracks.push_back(track);
  }
  if (klv) {
    klv_track = std::make_shared<sundrel::Track>();
    klv_track->Codec = hc::KLV{true};
    klv_track->ClockRate = 90000;
    m.Tracks.push_back(klv_track);
  }
  if (auto ok = m.Start(); !ok) return ok;
  while (true) {
    auto ok = r.Read();
    if (!ok) {
      if (ok.error().Is(common::ErrEOF)) return common::Ok();
      return ok;
    }
  }
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: hls_mux mpegts|fmp4|lowLatency IN OUTDIR [--klv]\n");
    return 2;
  }
  const std::string variant = argv[1];
  const std::string in = argv[2];
  const fs::path out = argv[3];
  const bool klv = argc > 4 && std::strcmp(argv[4], "--klv") == 0;

  sundrel::Muxer m;
  m.Variant = variant == "mpegts" ? sundrel::MuxerVariantMPEGTS
              : variant == "fmp4" ? sundrel::MuxerVariantFMP4
                                  : sundrel::MuxerVariantLowLatency;
  m.SegmentCount = 1000;
  m.Directory = (out / "work").string();
  fs::create_directories(m.Directory);

  std::ifstream f(in, std::ios::binary);
  const common::Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const bool is_ts = in.size() > 3 && in.substr(in.size() - 3) == ".ts";
  if (auto ok = is_ts ? FeedTS(m, file, klv) : FeedMP4(m, file); !ok) return Exit(ok.error());

  // What the muxer keeps, before Close removes it.
  {
    auto& st = sundrel::MuxerTestAccess::State(m);
    std::lock_guard lock(st.Mutex);
    for (const auto& s : st.Streams) {
      std::printf("%s", s->ID.c_str());
      for (const auto& seg : s->Segments) {
        if (seg->Path.empty()) continue;  // a gap
        fs::create_hard_link(fs::path(m.Directory) / seg->Path, out / seg->Path);
        std::printf(" %s", seg->Path.c_str());
      }
      std::printf("\n");
      if (s->InitFilePresent) {
        std::ofstream(out / (s->ID + "_init.mp4"), std::ios::binary)
            .write(reinterpret_cast<const char*>(s->InitFile.data()), static_cast<std::streamsize>(s->InitFile.size()));
      }
    }
  }
  m.Close();
  return 0;
}

}  // namespace e2e_tools::hls_mux
