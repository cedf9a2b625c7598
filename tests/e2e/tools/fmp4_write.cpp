// Turns a progressive MP4 made by ffmpeg into fragmented MP4 with the
// library's fMP4 writer: the init segment from the tracks' sample
// descriptions, then one part per video GOP holding the samples of every
// track that start in it.
//
//   fmp4_write in.mp4 out.mp4
//
// The input's sample tables are read here with the box walker (stts, ctts,
// stss, stsz, stsc, stco/co64). H.264, H.265 and AV1 samples go through
// the access-unit conversions (GetH264 then FillH264, ...): the payload that
// comes out must equal the input's, and the sync flag that the conversion
// derives from the access unit must agree with the input's stss; either
// mismatch fails the run.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/fmp4/part.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/codec_boxes_reader.hpp"
#include "medialib/formats/mp4/movie_boxes.hpp"

namespace e2e_tools::fmp4_write {

namespace {

using namespace pelkora;

// A sample with its decode time in units of the track's timescale. Main needs the time to choose
// the part and to set the base time of a track in it.
struct InputSample {
  uint64_t dts = 0;
  fmp4::Sample sample;
};

// Filled in two steps: ReadMoov stores the tables as they are in the file, then Expand turns them
// into samples, which Main converts and deals out to the parts.
struct InputTrack {
  fmp4::InitTrack init;
  // Stays false when the sample description gave no codec; Main then leaves the track out of the
  // init segment and of the parts.
  bool has_codec = false;
  mp4::Stts stts;
  mp4::Ctts ctts;
  std::optional<mp4::Stss> stss;  // absent: every sample is a sync sample
  mp4::Stsz stsz;
  mp4::Stsc stsc;
  std::vector<uint64_t> chunk_offsets;
  std::vector<InputSample> samples;
};

// The callback runs for each box met and descends only into the containers it expands. A trak box
// appends a track, and the boxes that follow fill the last one, so the order of boxes decides
// which track a table belongs to.
common::Result<std::vector<InputTrack>> ReadMoov(const common::SharedBytes& file) {
  std::vector<InputTrack> tracks;
  std::optional<mp4::CodecBoxesReader> reader;
  mp4::BytesReader src(file);
  auto ok = mp4::ReadBoxStructure(src, [&](mp4::ReadHandle& h) -> common::Status {
    // After stsd, boxes go to the codec reader first. ErrReadEnded means that this box is no
    // longer part of the sample description: the codec is collected, the reader dropped, and the
    // same box goes on to the tests below. Returning here instead would lose the table that
    // follows stsd.
    if (reader) {
      auto r = reader->Read(h);
      if (r || !r.error().Is(mp4::ErrReadEnded)) return r;
      if (reader->Codec) {
        tracks.back().init.Codec = *reader->Codec;
        tracks.back().has_codec = true;
      }
      reader.reset();
    }
    const mp4::BoxType t = h.Type();
    auto read = [&](mp4::Box& box) { return h.ReadPayloadInto(box); };
    if (t == mp4::BoxType("moov") || t == mp4::BoxType("mdia") || t == mp4::BoxType("minf") ||
        t == mp4::BoxType("stbl")) {
      return h.Expand();
    }
    if (t == mp4::BoxType("trak")) {
      tracks.emplace_back();
      return h.Expand();
    }
    // Boxes met before the first trak have no track to go to and are ignored.
    if (tracks.empty()) return common::Ok();
    auto& track = tracks.back();
    if (t == mp4::BoxType("tkhd")) {
      mp4::Tkhd tkhd;
      if (auto r = read(tkhd); !r) return r;
      track.init.ID = static_cast<int>(tkhd.TrackID);
    } else if (t == mp4::BoxType("mdhd")) {
      mp4::Mdhd mdhd;
      if (auto r = read(mdhd); !r) return r;
      track.init.TimeScale = mdhd.Timescale;
    } else if (t == mp4::BoxType("stsd")) {
      reader.emplace();
      return h.Expand();
    } else if (t == mp4::BoxType("stts")) {
      return read(track.stts);
    } else if (t == mp4::BoxType("ctts")) {
      return read(track.ctts);
    } else if (t == mp4::BoxType("stss")) {
      // Created before reading, so that a table with no entries still counts as present and marks
      // every sample as non-sync, unlike an absent one.
      track.stss.emplace();
      return read(*track.stss);
    } else if (t == mp4::BoxType("stsz")) {
      return read(track.stsz);
    } else if (t == mp4::BoxType("stsc")) {
      return read(track.stsc);
    } else if (t == mp4::BoxType("stco")) {
      mp4::Stco stco;
      if (auto r = read(stco); !r) return r;
      // The 32-bit offsets are widened so that stco and co64 end in the same vector and Expand
      // need not tell them apart.
      track.chunk_offsets.assign(stco.ChunkOffsets.begin(), stco.ChunkOffsets.end());
    } else if (t == mp4::BoxType("co64")) {
      mp4::Co64 co64;
      if (auto r = read(co64); !r) return r;
      track.chunk_offsets = co64.ChunkOffsets;
    }
    return common::Ok();
  });
  if (!ok) return common::Fail(ok.error());
  return tracks;
}

// The samples of a track from its tables.
common::Status Expand(const common::SharedBytes& file, InputTrack& t) {
  const size_t count = t.stsz.SampleCount;
  std::vector<uint32_t> durations;
  // Undoes the run-length coding to allow lookup by sample index: an entry with count 3 and delta
  // 512 becomes 512, 512, 512.
  for (const auto& e : t.stts.Entries) durations.insert(durations.end(), e.SampleCount, e.SampleDelta);
  std::vector<int64_t> offsets;
  for (const auto& e : t.ctts.Entries) offsets.insert(offsets.end(), e.SampleCount, e.SampleOffset);
  std::set<uint32_t> sync;
  if (t.stss) sync.insert(t.stss->SampleNumbers.begin(), t.stss->SampleNumbers.end());
  // Guards durations[i] below. The ctts table needs no such test, since a sample beyond its end
  // gets offset 0.
  if (durations.size() < count) return common::Fail("stts is short");

  // Sample offsets: chunk by chunk, samples_per_chunk from the stsc run in force.
  std::vector<uint64_t> positions;
  for (size_t c = 0; c < t.chunk_offsets.size() && positions.size() < count; ++c) {
    uint32_t per_chunk = 0;
    // The last run that starts at or before this chunk wins. FirstChunk counts from 1 and c from
    // 0: with runs (1, 4 samples) and (3, 2 samples), c = 1 gets 4 and c = 2 gets 2.
    for (const auto& e : t.stsc.Entries) {
      if (e.FirstChunk <= c + 1) per_chunk = e.SamplesPerChunk;
    }
    uint64_t pos = t.chunk_offsets[c];
    for (uint32_t i = 0; i < per_chunk && positions.size() < count; ++i) {
      positions.push_back(pos);
      // The position is already pushed, so size() - 1 is the index of the sample just placed. A
      // non-zero SampleSize holds for all samples. A chunk at 1000 with sizes 300 and 200 gives
      // positions 1000 and 1300.
      pos += t.stsz.SampleSize != 0 ? t.stsz.SampleSize : t.stsz.EntrySizes[positions.size() - 1];
    }
  }
  if (positions.size() < count) return common::Fail("stsc and stco are short");

  uint64_t dts = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t size = t.stsz.SampleSize != 0 ? t.stsz.SampleSize : t.stsz.EntrySizes[i];
    if (positions[i] + size > file.size()) return common::Fail("sample outside the file");
    InputSample s;
    s.dts = dts;
    s.sample.Duration = durations[i];
    s.sample.PTSOffset = i < offsets.size() ? static_cast<int32_t>(offsets[i]) : 0;
    // The stss table numbers samples from 1, so index 0 is looked up as 1.
    s.sample.IsNonSyncSample = t.stss && sync.count(static_cast<uint32_t>(i + 1)) == 0;
    s.sample.Payload = file.Slice(positions[i], size);
    t.samples.push_back(std::move(s));
    dts += durations[i];
  }
  return common::Ok();
}

// Rebuilds a video sample from its access unit, as a live muxer does.
common::Status Convert(const mp4::codecs::Codec& codec, fmp4::Sample& s) {
  fmp4::Sample fresh;
  if (std::holds_alternative<mp4::codecs::H264>(codec) || std::holds_alternative<mp4::codecs::H265>(codec)) {
    const bool h264 = std::holds_alternative<mp4::codecs::H264>(codec);
    auto au = h264 ? s.GetH264() : s.GetH265();
    if (!au) return common::Fail(au.error());
    auto ok = h264 ? fresh.FillH264(s.PTSOffset, *au) : fresh.FillH265(s.PTSOffset, *au);
    if (!ok) return ok;
  } else if (std::holds_alternative<mp4::codecs::AV1>(codec)) {
    auto tu = s.GetAV1();
    if (!tu) return common::Fail(tu.error());
    const std::vector<common::ByteView> views(tu->begin(), tu->end());
    fresh.PTSOffset = s.PTSOffset;
    if (auto ok = fresh.FillAV1(views); !ok) return ok;
  } else {
    return common::Ok();
  }
  if (fresh.Payload != s.Payload) return common::Fail("the payload changed in the conversion");
  if (fresh.IsNonSyncSample != s.IsNonSyncSample) {
    return common::Fail(common::Sprintf("sync flag differs: stss says %t", !s.IsNonSyncSample));
  }
  // The access unit does not carry the duration, so it is copied over before fresh replaces the
  // sample.
  fresh.Duration = s.Duration;
  s = std::move(fresh);
  return common::Ok();
}

int Exit(const common::Error& e) {
  std::fprintf(stderr, "%s\n", std::string(e.Message()).c_str());
  return 1;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: fmp4_write in.mp4 out.mp4\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const common::SharedBytes file(
      common::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));

  auto tracks = ReadMoov(file);
  if (!tracks) return Exit(tracks.error());
  fmp4::Init init;
  const InputTrack* video = nullptr;
  for (auto& t : *tracks) {
    if (!t.has_codec) continue;
    if (auto ok = Expand(file, t); !ok) return Exit(ok.error());
    for (auto& s : t.samples) {
      if (auto ok = Convert(t.init.Codec, s.sample); !ok) return Exit(ok.error());
    }
    init.Tracks.push_back(t.init);
    // The first video track sets the part boundaries. The pointer stays valid because tracks is
    // not resized after this.
    if (video == nullptr && mp4::codecs::IsVideo(t.init.Codec)) video = &t;
  }
  if (video == nullptr) return Exit(common::Error("no video track"));

  // The whole result is built in memory and the output file opened only at the end, so a failed
  // conversion leaves an existing file alone.
  seekablebuffer::Buffer out;
  if (auto ok = init.Marshal(out); !ok) return Exit(ok.error());

  // Part boundaries: the times (in seconds) of the video sync samples.
  std::vector<double> starts;
  for (const auto& s : video->samples) {
    // Seconds make tracks with different timescales comparable: 12800 at timescale 12800 and 48000
    // at 48000 are both 1.0.
    if (!s.sample.IsNonSyncSample) starts.push_back(static_cast<double>(s.dts) / video->init.TimeScale);
  }
  // An end later than any sample time, so that the last part takes all the samples that remain.
  starts.push_back(1e300);
  // For each track, the index of its first sample not yet put in a part; it carries over from one
  // part to the next.
  std::vector<size_t> next(tracks->size(), 0);
  for (size_t p = 0; p + 1 < starts.size(); ++p) {
    fmp4::Part part;
    part.SequenceNumber = static_cast<uint32_t>(p + 1);
    for (size_t i = 0; i < tracks->size(); ++i) {
      const auto& t = (*tracks)[i];
      if (!t.has_codec) continue;
      fmp4::PartTrack pt;
      pt.ID = t.init.ID;
      // Must be read before the loop below moves next[i] on. The 0 is for a track with no samples
      // left, which is not added to the part.
      pt.BaseTime = next[i] < t.samples.size() ? t.samples[next[i]].dts : 0;
      // Only the upper bound is tested, so samples earlier than the first boundary fall into the
      // first part. With a boundary at 2 s and audio frames of 1024 at 48000, frame 93 (1.984 s)
      // still belongs before it and frame 94 (2.005 s) after.
      while (next[i] < t.samples.size() &&
             static_cast<double>(t.samples[next[i]].dts) / t.init.TimeScale < starts[p + 1]) {
        pt.Samples.push_back(t.samples[next[i]++].sample);
      }
      if (!pt.Samples.empty()) part.Tracks.push_back(std::move(pt));
    }
    if (auto ok = part.Marshal(out); !ok) return Exit(ok.error());
  }

  std::FILE* f = std::fopen(argv[2], "wb");
  // The result of fclose counts too, since buffered bytes may reach the disk only there.
  if (f == nullptr || std::fwrite(out.Bytes().data(), 1, out.Len(), f) != out.Len() || std::fclose(f) != 0) {
    return Exit(common::Error("unable to write the output"));
  }
  return 0;
}

}  // namespace e2e_tools::fmp4_write
