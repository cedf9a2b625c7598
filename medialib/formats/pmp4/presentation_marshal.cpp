// The writer of progressive MP4 files.
//
// The moov is built in memory first: its chunk offsets count from the start
// of the file, so they are written relative to the first payload byte and
// patched in place once the size of ftyp and moov is known. The mdat then
// follows, each payload loaded just when it is written.

#include <algorithm>
#include <limits>

#include "common/format.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "medialib/formats/mp4/boxes.hpp"
#include "medialib/formats/mp4/codec_boxes_writer.hpp"
#include "medialib/formats/mp4/movie_boxes.hpp"
#include "medialib/formats/mp4/writer.hpp"
#include "medialib/formats/pmp4/presentation.hpp"

namespace pelkora::pmp4 {
namespace {

__extension__ using int128 = __int128;

constexpr uint32_t movieTimeScale = 1000;
constexpr uint32_t videoBitrate = 1000000;
constexpr uint32_t audioBitrate = 128825;

// Where the samples go in the mdat.
struct mdatLayout {
  uint64_t payloadSize = 0;
  // Per track, per sample: position counted from the first payload byte.
  std::vector<std::vector<uint64_t>> offsets;
  // (track, sample) in mdat order.
  std::vector<std::pair<size_t, size_t>> order;
};

int128 toNanoseconds(int64_t v, uint32_t timeScale) {
  const int64_t ts = timeScale;
  return int128{v / ts} * 1000000000 + int128{v % ts} * 1000000000 / ts;
}

// Interleaves the tracks by decode time: the next sample is always the one
// of the track whose elapsed time is the smallest; on equal times the track
// that comes first wins.
mdatLayout sortSamples(const std::vector<Track>& tracks) {
  mdatLayout l;
  l.offsets.resize(tracks.size());
  std::vector<int64_t> elapsed(tracks.size());
  std::vector<size_t> placed(tracks.size());
  size_t total = 0;
  for (size_t i = 0; i < tracks.size(); ++i) {
    elapsed[i] = tracks[i].TimeOffset;
    l.offsets[i].resize(tracks[i].Samples.size());
    total += tracks[i].Samples.size();
  }
  l.order.reserve(total);

  for (;;) {
    size_t best = tracks.size();
    int128 bestTime = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
      if (placed[i] >= tracks[i].Samples.size()) continue;
      const int128 t = toNanoseconds(elapsed[i], tracks[i].TimeScale);
      if (best == tracks.size() || t < bestTime) {
        best = i;
        bestTime = t;
      }
    }
    if (best == tracks.size()) break;
    const Sample& s = tracks[best].Samples[placed[best]];
    l.offsets[best][placed[best]] = l.payloadSize;
    l.order.emplace_back(best, placed[best]);
    l.payloadSize += s.PayloadSize;
    elapsed[best] += s.Duration;
    ++placed[best];
  }
  return l;
}

// A chunk: a run of consecutive samples of one track whose payloads lie back
// to back in the mdat.
struct chunk {
  uint32_t sampleCount = 0;
  uint64_t offset = 0;  // of its first sample, from the first payload byte
};

std::vector<chunk> chunksOf(const Track& t, const std::vector<uint64_t>& offsets) {
  std::vector<chunk> chunks;
  for (size_t i = 0; i < t.Samples.size(); ++i) {
    if (i == 0 || offsets[i] != offsets[i - 1] + t.Samples[i - 1].PayloadSize) {
      chunks.push_back(chunk{0, offsets[i]});
    }
    ++chunks.back().sampleCount;
  }
  return chunks;
}

// What writing one track leaves for the moov writer.
struct headerTrackMarshalResult {
  std::vector<uint64_t> chunkOffsets;  // relative to the first payload byte
  int64_t chunkOffsetsPos = 0;         // of the stco or co64 box in the header
  uint32_t presentationDuration = 0;   // milliseconds
};

uint32_t toMovieTime(int128 v, uint32_t timeScale) {
  return static_cast<uint32_t>(v * movieTimeScale / timeScale);
}

// The times of a track. The presentation time of sample k is TimeOffset +
// decode time k + PTSOffset k, decode time 0 being the first sample's. The
// track is presented from its first presented sample to the end of its
// last presented sample: in media time (decode time plus PTSOffset, the
// composition time of the mdat) from `mediaStart` to `mediaEnd`, in
// presentation time from TimeOffset + mediaStart to `presentationEnd`.
struct trackTimes {
  uint64_t sampleDuration = 0;
  int64_t mediaStart = 0;  // never negative: edits cannot start before the media
  int64_t mediaEnd = 0;
  int128 presentationStart = 0;
  int128 presentationEnd = 0;
};

trackTimes timesOf(const Track& t) {
  trackTimes r;
  int64_t dts = 0;
  for (size_t i = 0; i < t.Samples.size(); ++i) {
    const Sample& s = t.Samples[i];
    const int64_t pts = dts + s.PTSOffset;
    r.mediaStart = i == 0 ? pts : std::min(r.mediaStart, pts);
    r.mediaEnd = std::max<int64_t>(r.mediaEnd, pts + s.Duration);
    dts += s.Duration;
    r.sampleDuration += s.Duration;
  }
  r.mediaStart = std::clamp<int64_t>(r.mediaStart, 0, r.mediaEnd);
  r.presentationStart = int128{t.TimeOffset} + r.mediaStart;
  r.presentationEnd = std::max<int128>(int128{t.TimeOffset} + r.mediaEnd, 0);
  return r;
}

class trackWriter {
 public:
  trackWriter(mp4::Writer& w, const Track& t, const std::vector<uint64_t>& offsets, bool co64)
      : w_(w), t_(t), chunks_(chunksOf(t, offsets)), co64_(co64) {}

  common::Result<headerTrackMarshalResult> marshal();

 private:
  common::Status marshalELST(const trackTimes& times);
  common::Status marshalSTTS();
  common::Status marshalSTSS();
  common::Status marshalCTTS();
  common::Status marshalSTSC();
  common::Status marshalSTSZ();
  common::Status marshalSTCO(headerTrackMarshalResult& r);

  common::Status start(const mp4::Box& b) {
    auto off = w_.WriteBoxStart(b);
    if (!off) return common::Fail(off.error());
    return common::Ok();
  }
  common::Status write(const mp4::Box& b) {
    auto off = w_.WriteBox(b);
    if (!off) return common::Fail(off.error());
    return common::Ok();
  }

  mp4::Writer& w_;
  const Track& t_;
  std::vector<chunk> chunks_;
  bool co64_;
};

common::Result<headerTrackMarshalResult> trackWriter::marshal() {
  headerTrackMarshalResult r;
  if (auto ok = start(mp4::ContainerBox("trak")); !ok) return common::Fail(ok.error());
  mp4::CodecInfo info;
  if (auto ok = info.Fill(t_.Codec); !ok) return common::Fail(ok.error());
  const bool video = mp4::codecs::IsVideo(t_.Codec);

  const trackTimes times = timesOf(t_);
  r.presentationDuration = toMovieTime(times.presentationEnd, t_.TimeScale);

  mp4::Tkhd tkhd;
  tkhd.Flags = 3;  // track enabled, in movie
  tkhd.TrackID = static_cast<uint32_t>(t_.ID);
  tkhd.Duration = r.presentationDuration;
  if (video) {
    tkhd.Width = static_cast<uint32_t>(info.frameWidth) << 16;
    tkhd.Height = static_cast<uint32_t>(info.frameHeight) << 16;
  } else {
    tkhd.AlternateGroup = 1;
    tkhd.Volume = 0x0100;
  }
  if (auto ok = write(tkhd); !ok) return common::Fail(ok.error());

  if (auto ok = start(mp4::ContainerBox("edts")); !ok) return common::Fail(ok.error());
  if (auto ok = marshalELST(times); !ok) return common::Fail(ok.error());
  if (auto ok = w_.EndBox(); !ok) return common::Fail(ok.error());

  if (auto ok = start(mp4::ContainerBox("mdia")); !ok) return common::Fail(ok.error());
  // The media duration is that of the samples, and for a track whose first
  // presented sample comes after the start of the presentation, the delay
  // of that sample too: the reader finds the delay there exactly, where the
  // empty edit has only milliseconds.
  mp4::Mdhd mdhd;
  mdhd.Timescale = t_.TimeScale;
  mdhd.Duration = times.sampleDuration + static_cast<uint64_t>(std::max<int128>(times.presentationStart, 0));
  mdhd.Version = mdhd.Duration > std::numeric_limits<uint32_t>::max() ? 1 : 0;
  if (auto ok = write(mdhd); !ok) return common::Fail(ok.error());

  mp4::Hdlr hdlr;
  hdlr.HandlerType = video ? mp4::BoxType("vide") : mp4::BoxType("soun");
  hdlr.Name = video ? "VideoHandler" : "SoundHandler";
  if (auto ok = write(hdlr); !ok) return common::Fail(ok.error());

  if (auto ok = start(mp4::ContainerBox("minf")); !ok) return common::Fail(ok.error());
  if (video) {
    mp4::Vmhd vmhd;
    vmhd.Flags = 1;
    if (auto ok = write(vmhd); !ok) return common::Fail(ok.error());
  } else {
    if (auto ok = write(mp4::Smhd()); !ok) return common::Fail(ok.error());
  }
  if (auto ok = start(mp4::ContainerBox("dinf")); !ok) return common::Fail(ok.error());
  mp4::Dref dref;
  dref.EntryCount = 1;
  if (auto ok = start(dref); !ok) return common::Fail(ok.error());
  mp4::Url url;
  url.Flags = 1;  // media in the same file
  if (auto ok = write(url); !ok) return common::Fail(ok.error());
  if (auto ok = w_.EndBox(); !ok) return common::Fail(ok.error());  // dref
  if (auto ok = w_.EndBox(); !ok) return common::Fail(ok.error());  // dinf

  if (auto ok = start(mp4::ContainerBox("stbl")); !ok) return common::Fail(ok.error());
  mp4::Stsd stsd;
  stsd.EntryCount = 1;
  if (auto ok = start(stsd); !ok) return common::Fail(ok.error());
  const uint32_t bitrate = video ? videoBitrate : audioBitrate;
  if (auto ok = mp4::WriteCodecBoxes(w_, t_.Codec, t_.ID, info, bitrate, bitrate); !ok) return common::Fail(ok.error());
  if (auto ok = w_.EndBox(); !ok) return common::Fail(ok.error());  // sample entry
  if (auto ok = w_.EndBox(); !ok) return common::Fail(ok.error());  // stsd

  if (auto ok = marshalSTTS(); !ok) return common::Fail(ok.error());
  if (auto ok = marshalSTSS(); !ok) return common::Fail(ok.error());
  if (auto ok = marshalCTTS(); !ok) return common::Fail(ok.error());
  if (auto ok = marshalSTSC(); !ok) return common::Fail(ok.error());
  if (auto ok = marshalSTSZ(); !ok) return common::Fail(ok.error());
  if (auto ok = marshalSTCO(r); !ok) return common::Fail(ok.error());

  for (int i = 0; i < 4; ++i) {  // stbl, minf, mdia, trak
    if (auto ok = w_.EndBox(); !ok) return common::Fail(ok.error());
  }
  return r;
}

// Edits in the movie time scale (milliseconds). A track whose first
// presented sample comes after the start of the presentation gets an empty
// edit up to it, then an edit of its media from that sample on; otherwise
// one edit presents the media from media time -TimeOffset. Either way the
// edits last until the last presented sample ends, as the track header
// says. For samples without PTSOffset this is an empty edit of TimeOffset
// for a late track, and for an early one an edit from media time
// -TimeOffset of the sample durations plus TimeOffset. Starting the media
// edit at the first presented sample rather than at media time 0 is what
// players that align the first presented sample with the edit's start
// (ffmpeg) need to place reordered video correctly.
common::Status trackWriter::marshalELST(const trackTimes& times) {
  mp4::Elst elst;
  if (times.presentationStart > 0) {
    elst.Entries.push_back(mp4::ElstEntry{toMovieTime(times.presentationStart, t_.TimeScale), -1, 1, 0});
    elst.Entries.push_back(
        mp4::ElstEntry{toMovieTime(times.mediaEnd - times.mediaStart, t_.TimeScale), times.mediaStart, 1, 0});
  } else {
    elst.Entries.push_back(
        mp4::ElstEntry{toMovieTime(times.presentationEnd, t_.TimeScale), -int64_t{t_.TimeOffset}, 1, 0});
  }
  for (const auto& e : elst.Entries) {
    if (e.MediaTime > std::numeric_limits<int32_t>::max()) elst.Version = 1;
  }
  return write(elst);
}

common::Status trackWriter::marshalSTTS() {
  mp4::Stts stts;
  for (size_t i = 0; i < t_.Samples.size(); ++i) {
    const uint32_t d = t_.Samples[i].Duration;
    if (i == 0 || d != t_.Samples[i - 1].Duration) {
      stts.Entries.push_back(mp4::SttsEntry{1, d});
    } else {
      ++stts.Entries.back().SampleCount;
    }
  }
  return write(stts);
}

common::Status trackWriter::marshalSTSS() {
  const bool any = std::any_of(t_.Samples.begin(), t_.Samples.end(), [](const Sample& s) { return s.IsNonSyncSample; });
  if (!any) return common::Ok();  // every sample is a sync sample
  mp4::Stss stss;
  for (size_t i = 0; i < t_.Samples.size(); ++i) {
    if (!t_.Samples[i].IsNonSyncSample) stss.SampleNumbers.push_back(static_cast<uint32_t>(i + 1));
  }
  return write(stss);
}

common::Status trackWriter::marshalCTTS() {
  mp4::Ctts ctts;
  ctts.Version = 1;  // signed offsets
  for (size_t i = 0; i < t_.Samples.size(); ++i) {
    const int32_t o = t_.Samples[i].PTSOffset;
    if (i == 0 || o != t_.Samples[i - 1].PTSOffset) {
      ctts.Entries.push_back(mp4::CttsEntry{1, o});
    } else {
      ++ctts.Entries.back().SampleCount;
    }
  }
  return write(ctts);
}

// One entry wherever the number of samples per chunk changes.
common::Status trackWriter::marshalSTSC() {
  mp4::Stsc stsc;
  for (size_t i = 0; i < chunks_.size(); ++i) {
    if (i == 0 || chunks_[i].sampleCount != chunks_[i - 1].sampleCount) {
      stsc.Entries.push_back(mp4::StscEntry{static_cast<uint32_t>(i + 1), chunks_[i].sampleCount, 1});
    }
  }
  return write(stsc);
}

common::Status trackWriter::marshalSTSZ() {
  mp4::Stsz stsz;
  stsz.SampleCount = static_cast<uint32_t>(t_.Samples.size());
  stsz.EntrySizes.reserve(t_.Samples.size());
  for (const Sample& s : t_.Samples) stsz.EntrySizes.push_back(s.PayloadSize);
  return write(stsz);
}

common::Status trackWriter::marshalSTCO(headerTrackMarshalResult& r) {
  r.chunkOffsets.reserve(chunks_.size());
  for (const chunk& c : chunks_) r.chunkOffsets.push_back(c.offset);
  common::Result<int64_t> pos;
  if (co64_) {
    mp4::Co64 co64;
    co64.ChunkOffsets = r.chunkOffsets;
    pos = w_.WriteBox(co64);
  } else {
    mp4::Stco stco;
    stco.ChunkOffsets.assign(r.chunkOffsets.begin(), r.chunkOffsets.end());
    pos = w_.WriteBox(stco);
  }
  if (!pos) return common::Fail(pos.error());
  r.chunkOffsetsPos = *pos;
  return common::Ok();
}

// The mdat header: 8 bytes, or 16 with the 64-bit size when the box passes
// 4 GiB.
common::Bytes mdatHeader(uint64_t payloadSize) {
  common::Bytes h;
  if (payloadSize + 8 <= std::numeric_limits<uint32_t>::max()) {
    mp4::PutU32(h, static_cast<uint32_t>(payloadSize + 8));
    mp4::PutU32(h, mp4::BoxType("mdat").Uint32());
  } else {
    mp4::PutU32(h, 1);
    mp4::PutU32(h, mp4::BoxType("mdat").Uint32());
    mp4::PutU64(h, payloadSize + 16);
  }
  return h;
}

struct header {
  common::Bytes bytes;
  bool offsetsFit = true;  // false when 32-bit chunk offsets would wrap
};

// ftyp and moov. With co64 false, reports instead of writing wrapped
// offsets when the last payloads lie beyond 4 GiB.
common::Result<header> marshalFtypAndMoov(const Presentation& p, const mdatLayout& l, size_t mdatHeaderSize,
                                          bool co64) {
  seekablebuffer::Buffer buf;
  mp4::Writer w(buf);

  mp4::Ftyp ftyp;
  ftyp.MajorBrand = "isom";
  ftyp.MinorVersion = 1;
  ftyp.CompatibleBrands = {"isom", "iso2", "mp41", "mp42"};
  if (auto ok = w.WriteBox(ftyp); !ok) return common::Fail(ok.error());

  if (auto ok = w.WriteBoxStart(mp4::ContainerBox("moov")); !ok) return common::Fail(ok.error());
  mp4::Mvhd mvhd;
  mvhd.Timescale = movieTimeScale;
  mvhd.Rate = 0x00010000;
  mvhd.Volume = 0x0100;
  mvhd.NextTrackID = static_cast<uint32_t>(p.Tracks.size() + 1);
  auto mvhdPos = w.WriteBox(mvhd);
  if (!mvhdPos) return common::Fail(mvhdPos.error());

  std::vector<headerTrackMarshalResult> results;
  results.reserve(p.Tracks.size());
  uint32_t duration = 0;
  for (size_t i = 0; i < p.Tracks.size(); ++i) {
    trackWriter tw(w, p.Tracks[i], l.offsets[i], co64);
    auto r = tw.marshal();
    if (!r) return common::Fail(r.error());
    duration = std::max(duration, r->presentationDuration);
    results.push_back(std::move(*r));
  }
  mvhd.Duration = duration;
  if (auto ok = w.RewriteBox(*mvhdPos, mvhd); !ok) return common::Fail(ok.error());
  if (auto ok = w.EndBox(); !ok) return common::Fail(ok.error());

  const uint64_t base = buf.Len() + mdatHeaderSize;
  for (const auto& r : results) {
    if (co64) {
      mp4::Co64 box;
      for (uint64_t o : r.chunkOffsets) box.ChunkOffsets.push_back(o + base);
      if (auto ok = w.RewriteBox(r.chunkOffsetsPos, box); !ok) return common::Fail(ok.error());
    } else {
      mp4::Stco box;
      for (uint64_t o : r.chunkOffsets) {
        if (o + base > std::numeric_limits<uint32_t>::max()) return header{{}, false};
        box.ChunkOffsets.push_back(static_cast<uint32_t>(o + base));
      }
      if (auto ok = w.RewriteBox(r.chunkOffsetsPos, box); !ok) return common::Fail(ok.error());
    }
  }
  return header{buf.Take(), true};
}

}  // namespace

common::Status Presentation::Marshal(common::Writer& w) const {
  for (const Track& t : Tracks) {
    if (t.TimeScale == 0) return common::Fail("invalid timescale");
    for (size_t i = 0; i < t.Samples.size(); ++i) {
      if (!t.Samples[i].GetPayload) {
        return common::Fail(common::Sprintf("sample %d of track %d has no payload loader", i, t.ID));
      }
    }
  }
  const mdatLayout l = sortSamples(Tracks);
  const common::Bytes mdat = mdatHeader(l.payloadSize);

  auto h = marshalFtypAndMoov(*this, l, mdat.size(), false);
  if (h && !h->offsetsFit) h = marshalFtypAndMoov(*this, l, mdat.size(), true);
  if (!h) return common::Fail(h.error());
  if (auto ok = w.Write(h->bytes); !ok) return ok;

  if (auto ok = w.Write(mdat); !ok) return ok;
  for (const auto& [ti, si] : l.order) {
    const Sample& s = Tracks[ti].Samples[si];
    auto payload = s.GetPayload();
    if (!payload) return common::Fail(payload.error());
    if (payload->size() != s.PayloadSize) {
      return common::Fail(common::Sprintf("payload of sample %d of track %d is %d bytes instead of %d", si,
                                          Tracks[ti].ID, payload->size(), s.PayloadSize));
    }
    if (auto ok = w.Write(*payload); !ok) return ok;
  }
  return common::Ok();
}

}  // namespace pelkora::pmp4
