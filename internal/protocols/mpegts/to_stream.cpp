/*
 * Turns the tracks of an initialised MPEG-TS reader into medias, and the data it decodes into
 * units of a sub-stream. ToStream walks the tracks once, builds a Target for each supported one
 * and registers a callback that holds a copy of it. Later reads run these callbacks, which decode
 * the timestamp, wrap the payload and write it through the Target. They share one time decoder and
 * one cell, so the sub-stream can be filled in after registration. ReadInBursts drives the reads
 * and ends each burst by the cell's count of units, so it needs the same cell that ToStream was
 * given.
 */
#include "internal/protocols/mpegts/to_stream.hpp"

#include <algorithm>
#include <utility>

#include "common/wake_batch.hpp"
#include "internal/protocols/mpegts/from_stream.hpp"
#include "internal/unit/unit.hpp"
#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"
#include "medialib/formats/mpegts/codecs/codecs.hpp"
#include "medialib/formats/mpegts/time_decoder.hpp"
#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/klv.hpp"
#include "rtsplib/format/mpeg1_audio.hpp"
#include "rtsplib/format/mpeg1_video.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/mpeg4_video.hpp"
#include "rtsplib/format/opus.hpp"

namespace velm::protocols::mpegts {

namespace {

namespace fmt = rivelka::format;
namespace ts = pelkora::mpegts;
namespace desc = rivelka::description;
using common::SharedBytes;

// One supported track: its media (with its one format) and what its
// callbacks share.
struct Target {
  std::shared_ptr<desc::Media> media;
  // The same object as the one entry of media->Formats; WriteUnit is given both.
  std::shared_ptr<fmt::Format> format;
  // Shared with the caller and looked at on each write, so a sub-stream set after the callbacks
  // were registered is still found.
  std::shared_ptr<SubStreamCell> cell;
  std::shared_ptr<ts::TimeDecoder> td;

  // Const because the callbacks call it on their captured copy, which is const in a lambda that is
  // not mutable; the counter it raises lives in the shared cell. The callbacks decode the
  // timestamp before they come here, so even a dropped unit moves the shared time decoder on.
  void Write(unit::Unit u) const {
    if (cell->SubStream == nullptr) return;
    // Units dropped above are not counted, so the count moves only when there is a sub-stream to
    // write to.
    ++cell->Written;
    cell->SubStream->WriteUnit(*media, *format, std::move(u));
  }
};

// A decoded 90 kHz time in another clock rate, truncating toward zero.
int64_t From90k(int64_t t, int clock_rate) { return MultiplyAndDivide(t, clock_rate, 90000); }

// Gives the unit a vector of its own, since the span owns nothing; the elements are SharedBytes
// handles, so the bytes behind them stay where they are.
std::vector<SharedBytes> List(std::span<const SharedBytes> s) { return {s.begin(), s.end()}; }

Target NewTarget(std::string_view type, std::shared_ptr<fmt::Format> f, const std::shared_ptr<SubStreamCell>& cell,
                 const std::shared_ptr<ts::TimeDecoder>& td) {
  Target t;
  t.media = std::make_shared<desc::Media>();
  t.media->Type = std::string(type);
  // Has to come before the move below, which leaves f null.
  t.media->Formats.push_back(f);
  t.format = std::move(f);
  t.cell = cell;
  t.td = td;
  return t;
}

// The LATM callback: one unit per element, each re-encoded without its
// configuration, which the format carries.
ts::ReaderOnDataMPEG4AudioLATMFunc LATMCallback(Target t, int clock_rate,
                                                std::shared_ptr<const pelkora::mpeg4audio::StreamMuxConfig> known) {
  // known must not be null, as it is dereferenced for each element; ToStream skips the track
  // otherwise. The timestamp is decoded once per PES, and the elements after the first count on
  // from it.
  return [t = std::move(t), clock_rate, known = std::move(known)](
             int64_t pts, std::span<const SharedBytes> elements) -> common::Status {
    int64_t at = From90k(t.td->Decode(pts), clock_rate);
    for (const auto& element : elements) {
      pelkora::mpeg4audio::AudioMuxElement in;
      in.MuxConfigPresent = true;
      // An element that reuses the previous configuration keeps the known
      // one.
      in.StreamMuxConfig = known;
      COMMON_RETURN_IF_ERROR(in.Unmarshal(element.View()));
      // Compared by value, so a configuration that is sent again unchanged passes. On a failure
      // here or in Unmarshal, the units of earlier elements of the same PES have already been
      // written and the remaining ones are not.
      if (in.StreamMuxConfig == nullptr || *in.StreamMuxConfig != *known) {
        return common::Fail("dynamic stream mux config is not supported");
      }
      pelkora::mpeg4audio::AudioMuxElement out;
      out.MuxConfigPresent = false;
      out.UseSameStreamMux = false;
      out.StreamMuxConfig = known;
      out.Payloads = std::move(in.Payloads);
      auto encoded = out.Marshal();
      if (!encoded) return common::Fail(std::move(encoded.error()));
      unit::Unit u;
      u.PTS = at;
      u.Payload = unit::PayloadMPEG4AudioLATM(SharedBytes(std::move(*encoded)));
      t.Write(std::move(u));
      // Counted in ticks of the format's clock, not of 90 kHz: at 48000 Hz, a decoded time of
      // 90000 gives 48000, 49024 and 50048 for three elements.
      at += 1024;
    }
    return common::Ok();
  };
}

}  // namespace

common::Result<std::vector<std::shared_ptr<desc::Media>>> ToStream(EnhancedReader& r,
                                                                   std::shared_ptr<SubStreamCell> cell,
                                                                   logger::Writer& l) {
  // One decoder for the whole stream: with one per track, each track would start at 0 and the
  // offset between audio and video would be lost.
  auto td = std::make_shared<ts::TimeDecoder>();
  td->Initialize();
  ts::Reader& reader = *r.Reader;

  std::vector<std::shared_ptr<desc::Media>> medias;
  // Kept back instead of being logged in the loop, because nothing may be logged when no track
  // turns out to be supported.
  std::vector<int> skipped;
  int number = 0;
  for (const auto& track : reader.Tracks()) {
    // Raised for skipped tracks too, so the number is the position in the stream and not among the
    // medias.
    ++number;
    const ts::codecs::Codec* c = track->Codec.get();

    switch (c->Kind()) {
      case ts::codecs::Kind::H265: {
        auto f = std::make_shared<fmt::H265>();
        f->PayloadTyp = 96;
        Target t = NewTarget(desc::MediaTypeVideo, f, cell, td);
        medias.push_back(t.media);
        // The second time is not used: the unit carries the PTS alone. Video units stay at 90 kHz,
        // so the decoded value goes in without rescaling.
        reader.OnDataH265(*track, [t](int64_t pts, int64_t, std::span<const SharedBytes> au) {
          unit::Unit u;
          u.PTS = t.td->Decode(pts);
          u.Payload = unit::PayloadH265(List(au));
          t.Write(std::move(u));
          return common::Ok();
        });
        break;
      }
      case ts::codecs::Kind::H264: {
        auto f = std::make_shared<fmt::H264>();
        f->PayloadTyp = 96;
        // Mode 1 is the non-interleaved mode of RTP for H.264, which lets a large NAL unit be
        // split over several packets.
        f->PacketizationMode = 1;
        Target t = NewTarget(desc::MediaTypeVideo, f, cell, td);
        medias.push_back(t.media);
        reader.OnDataH264(*track, [t](int64_t pts, int64_t, std::span<const SharedBytes> au) {
          unit::Unit u;
          u.PTS = t.td->Decode(pts);
          u.Payload = unit::PayloadH264(List(au));
          t.Write(std::move(u));
          return common::Ok();
        });
        break;
      }
      case ts::codecs::Kind::MPEG4Video: {
        auto f = std::make_shared<fmt::MPEG4Video>();
        f->PayloadTyp = 96;
        Target t = NewTarget(desc::MediaTypeVideo, f, cell, td);
        medias.push_back(t.media);
        reader.OnDataMPEG4Video(*track, [t](int64_t pts, const SharedBytes& frame) {
          unit::Unit u;
          u.PTS = t.td->Decode(pts);
          u.Payload = unit::PayloadMPEG4Video(frame);
          t.Write(std::move(u));
          return common::Ok();
        });
        break;
      }
      case ts::codecs::Kind::MPEG1Video: {
        Target t = NewTarget(desc::MediaTypeVideo, std::make_shared<fmt::MPEG1Video>(), cell, td);
        medias.push_back(t.media);
        reader.OnDataMPEG1Video(*track, [t](int64_t pts, const SharedBytes& frame) {
          unit::Unit u;
          u.PTS = t.td->Decode(pts);
          u.Payload = unit::PayloadMPEG1Video(frame);
          t.Write(std::move(u));
          return common::Ok();
        });
        break;
      }
      case ts::codecs::Kind::Opus: {
        const auto* opus = static_cast<const ts::codecs::Opus*>(c);
        auto f = std::make_shared<fmt::Opus>();
        f->PayloadTyp = 96;
        // A descriptor, when the track has one, wins over the plain channel count.
        f->ChannelCount = opus->Desc != nullptr ? opus->Desc->ChannelCount() : opus->ChannelCount;
        const int clock_rate = f->ClockRate();
        Target t = NewTarget(desc::MediaTypeAudio, f, cell, td);
        medias.push_back(t.media);
        reader.OnDataOpus(*track, [t, clock_rate](int64_t pts, std::span<const SharedBytes> packets) {
          unit::Unit u;
          // The result can be negative, since the zero point is the first timestamp of any track:
          // an Opus packet 3000 ticks before it gets -1600 at 48 kHz.
          u.PTS = From90k(t.td->Decode(pts), clock_rate);
          u.Payload = unit::PayloadOpus(List(packets));
          t.Write(std::move(u));
          return common::Ok();
        });
        break;
      }
      case ts::codecs::Kind::MPEG4Audio: {
        const auto* aac = static_cast<const ts::codecs::MPEG4Audio*>(c);
        auto f = std::make_shared<fmt::MPEG4Audio>();
        f->PayloadTyp = 96;
        // Together with the index length of 3 this makes a 16-bit header per access unit; 13 bits
        // of size allow up to 8191 bytes.
        f->SizeLength = 13;
        f->IndexLength = 3;
        f->IndexDeltaLength = 3;
        f->Config = std::make_shared<const pelkora::mpeg4audio::AudioSpecificConfig>(aac->Config);
        // Read only once Config is set, as the rate follows from it: with 44100 Hz, a decoded time
        // of 90000 becomes 44100.
        const int clock_rate = f->ClockRate();
        Target t = NewTarget(desc::MediaTypeAudio, f, cell, td);
        medias.push_back(t.media);
        reader.OnDataMPEG4Audio(*track, [t, clock_rate](int64_t pts, std::span<const SharedBytes> aus) {
          unit::Unit u;
          u.PTS = From90k(t.td->Decode(pts), clock_rate);
          u.Payload = unit::PayloadMPEG4Audio(List(aus));
          t.Write(std::move(u));
          return common::Ok();
        });
        break;
      }
      case ts::codecs::Kind::MPEG4AudioLATM: {
        // Only with its configuration known.
        auto known = r.LATMConfig(track->PID);
        // No callback is registered for such a track, so its data produces no units, and
        // LATMCallback can rely on a configuration being there.
        if (known == nullptr) {
          skipped.push_back(number);
          break;
        }
        auto f = std::make_shared<fmt::MPEG4AudioLATM>();
        f->PayloadTyp = 96;
        f->ProfileLevelID = 30;
        // Tells receivers that the configuration is in the description and not in the payload,
        // which holds because LATMCallback encodes each element without it.
        f->CPresent = false;
        f->StreamMuxConfig = known;
        const int clock_rate = f->ClockRate();
        Target t = NewTarget(desc::MediaTypeAudio, f, cell, td);
        medias.push_back(t.media);
        reader.OnDataMPEG4AudioLATM(*track, LATMCallback(t, clock_rate, known));
        break;
      }
      case ts::codecs::Kind::MPEG1Audio: {
        Target t = NewTarget(desc::MediaTypeAudio, std::make_shared<fmt::MPEG1Audio>(), cell, td);
        medias.push_back(t.media);
        reader.OnDataMPEG1Audio(*track, [t](int64_t pts, std::span<const SharedBytes> frames) {
          unit::Unit u;
          // Not rescaled, unlike the other audio here: the RTP clock of MPEG-1/2 audio is 90 kHz
          // whatever the sampling rate.
          u.PTS = t.td->Decode(pts);
          u.Payload = unit::PayloadMPEG1Audio(List(frames));
          t.Write(std::move(u));
          return common::Ok();
        });
        break;
      }
      case ts::codecs::Kind::AC3: {
        const auto* ac3 = static_cast<const ts::codecs::AC3*>(c);
        auto f = std::make_shared<fmt::AC3>();
        f->PayloadTyp = 96;
        f->SampleRate = ac3->SampleRate;
        f->ChannelCount = ac3->ChannelCount;
        const int clock_rate = f->ClockRate();
        Target t = NewTarget(desc::MediaTypeAudio, f, cell, td);
        medias.push_back(t.media);
        reader.OnDataAC3(*track, [t, clock_rate](int64_t pts, const SharedBytes& frame) {
          unit::Unit u;
          u.PTS = From90k(t.td->Decode(pts), clock_rate);
          // The callback delivers a single frame while the payload takes a list, hence the vector
          // of one.
          u.Payload = unit::PayloadAC3(std::vector<SharedBytes>{frame});
          t.Write(std::move(u));
          return common::Ok();
        });
        break;
      }
      case ts::codecs::Kind::KLV: {
        auto f = std::make_shared<fmt::KLV>();
        f->PayloadTyp = 96;
        Target t = NewTarget(desc::MediaTypeApplication, f, cell, td);
        medias.push_back(t.media);
        reader.OnDataKLV(*track, [t](int64_t pts, const SharedBytes& klv) {
          unit::Unit u;
          u.PTS = t.td->Decode(pts);
          u.Payload = unit::PayloadKLV(klv);
          t.Write(std::move(u));
          return common::Ok();
        });
        break;
      }
      default: skipped.push_back(number);
    }
  }

  if (medias.empty()) return common::Fail(errNoSupportedCodecs);
  for (int n : skipped) l.Log(logger::Level::Warn, "skipping track %d (unsupported codec)", n);
  return medias;
}

// Returns only when a read fails. The cell is const here, yet its count changes during r.Read,
// through the callbacks that share it.
common::Error ReadInBursts(ts::Reader& r, const SubStreamCell& cell, const std::function<void()>& before_read) {
  uint64_t burst_units = readBurst;
  if (cell.SubStream != nullptr && cell.SubStream->Stream != nullptr) {
    // A queue of 8 gives bursts of 8 units and one of 1024 gives 32. The lower bound of 1 matters:
    // with 0 the inner loop would never read and the outer one would spin forever. The size is
    // taken once, before the first read.
    burst_units = std::clamp<uint64_t>(static_cast<uint64_t>(cell.SubStream->Stream->WriteQueueSize), 1, readBurst);
  }
  while (true) {
    // Outside any lock: the readers that never block run on this thread.
    common::WakeBatch burst(common::WakeBatch::Mode::Here, common::WakeBatch::Inner::Gather);
    // A PES may make several units (LATM): the burst ends with that PES.
    for (const uint64_t start = cell.Written; cell.Written - start < burst_units;) {
      before_read();
      if (auto st = r.Read(); !st) return std::move(st.error());
    }
  }
}

}  // namespace velm::protocols::mpegts
