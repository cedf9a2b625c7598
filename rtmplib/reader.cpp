/*
 * Finds the audio and video tracks of an RTMP connection, then hands their frames to registered
 * callbacks. Initialize reads messages through a recording connection and lets discover build the
 * track maps until enough stream time has passed, then rewinds. The caller picks tracks from
 * Tracks, registers a callback for each, and calls Read repeatedly. Read takes the recorded
 * messages first and live ones after them, and dispatch routes each by track ID to the handler
 * stored under that ID. Messages without a track ID belong to track 0.
 */
#include "rtmplib/reader.hpp"

#include "common/format.hpp"
#include "medialib/codecs/ac3/sync_info.hpp"
#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "rtmplib/server_conn.hpp"

namespace marvoth {

namespace {

using namespace message;

// Bytes a recorded message keeps: its payload, or its encoded values, and a
// fixed share for the record itself.
size_t RecordSize(const Message& m) {
  // The fixed 64 makes messages without a payload count too, so a long run of them also reaches
  // the byte limit. An audio message with a 200-byte AU counts as 264.
  return 64 + std::visit(
                  [](const auto& r) -> size_t {
                    using T = std::decay_t<decltype(r)>;
                    if constexpr (std::is_same_v<T, Audio> || std::is_same_v<T, Video>) {
                      return r.AU.size();
                    } else if constexpr (std::is_same_v<T, AudioExCodedFrames> ||
                                         std::is_same_v<T, VideoExCodedFrames> || std::is_same_v<T, VideoExFramesX>) {
                      return r.Payload.size();
                    } else if constexpr (std::is_same_v<T, AudioExMultitrack> || std::is_same_v<T, VideoExMultitrack>) {
                      return std::visit(
                          [](const auto& w) -> size_t {
                            // Wrapped types differ in their fields, so the test for Payload is
                            // made at compile time; a wrapped sequence start, for example, adds
                            // nothing if it has no such field.
                            if constexpr (requires { w.Payload.size(); }) return w.Payload.size();
                            return 0;
                          },
                          r.Wrapped);
                    } else if constexpr (std::is_same_v<T, CommandAMF0>) {
                      // A size that can't be computed counts as 0 here, leaving the message at its
                      // fixed share rather than failing the read.
                      return r.Arguments.MarshalSize().value_or(0);
                    } else if constexpr (std::is_same_v<T, DataAMF0> || std::is_same_v<T, VideoExMetadata>) {
                      return r.Payload.MarshalSize().value_or(0);
                    } else {
                      return 0;
                    }
                  },
                  m);
}

// The NAL units of a length-prefixed access unit, as slices of it. Sets
// `drop` for an access unit without units.
common::Result<std::vector<common::SharedBytes>> DecodeAVCC(const common::SharedBytes& au, bool& drop) {
  auto nalus = pelkora::h264::AVCC::Unmarshal(au);
  if (!nalus) {
    // Only this error is turned into a drop; any other decoding error goes back to the caller.
    // Callers therefore test the result first, then `drop`, and use the list only after both.
    if (nalus.error().Is(pelkora::h264::ErrAVCCNoNALUs)) {
      drop = true;
      return std::vector<common::SharedBytes>{};
    }
    return common::Fail(common::Errorf("unable to decode AVCC: %w", nalus.error()));
  }
  std::vector<common::SharedBytes> out;
  out.reserve(nalus->size());
  for (const auto& n : *nalus) out.push_back(au.Sub(n));
  return out;
}

// The H.264 handler: lone SEI units are held and joined to the access unit
// of the same times that follows.
struct H264State {
  OnDataH26xFunc cb;
  std::vector<common::SharedBytes> held;
  size_t heldBytes = 0;
  Duration heldPTS{0};
  Duration heldDTS{0};

  common::Status Flush() {
    if (held.empty()) return common::Ok();
    // The state is emptied before the callback runs, so units are delivered once even when the
    // callback fails and Flush is called again. A moved-from vector has no guaranteed content,
    // hence the explicit clear.
    auto au = std::move(held);
    held.clear();
    heldBytes = 0;
    return cb(heldPTS, heldDTS, std::move(au));
  }

  static common::Status CheckLimits(size_t count, size_t bytes) {
    // Both limits are inclusive: a count or size equal to the maximum passes, and one more fails.
    if (count > maxH264NALUs) {
      return common::Fail(common::Sprintf("H264 NALU count (%d) exceeds maximum allowed (%d)", count, maxH264NALUs));
    }
    if (bytes > maxH264AccessUnitSize) {
      return common::Fail(
          common::Sprintf("H264 access unit size (%d) is too big, maximum is %d", bytes, maxH264AccessUnitSize));
    }
    return common::Ok();
  }

  common::Status Process(Duration pts, Duration dts, std::vector<common::SharedBytes> nalus) {
    // The low five bits of the first byte are the NAL unit type, and 6 is SEI: 0x06 & 0x1F gives 6
    // and is held, while 0x65 & 0x1F gives 5 and is not. An SEI unit that arrives together with
    // other units is not held either, as it is already in its access unit.
    if (nalus.size() == 1 && !nalus[0].empty() && (nalus[0][0] & 0x1F) == 6) {
      // Units held for other times can't be joined to this one, so they go out first under their
      // own times. After this, everything in `held` shares one PTS and DTS.
      if (!held.empty() && (heldPTS != pts || heldDTS != dts)) {
        if (auto ok = Flush(); !ok) return ok;
      }
      // Checked before anything is stored, so a refused unit leaves the held list and its byte
      // count as they were.
      if (auto ok = CheckLimits(held.size() + 1, heldBytes + nalus[0].size()); !ok) return ok;
      if (held.empty()) {
        heldPTS = pts;
        heldDTS = dts;
      }
      heldBytes += nalus[0].size();
      held.push_back(std::move(nalus[0]));
      return common::Ok();
    }
    if (!held.empty()) {
      if (heldPTS == pts && heldDTS == dts) {
        // The limits apply to the joined unit, as held and new units together may exceed them
        // where each part alone does not. One held SEI plus an access unit of two units at the
        // same times gives one callback with three units, SEI first.
        size_t bytes = heldBytes;
        for (const auto& n : nalus) bytes += n.size();
        if (auto ok = CheckLimits(held.size() + nalus.size(), bytes); !ok) return ok;
        auto au = std::move(held);
        held.clear();
        heldBytes = 0;
        au.insert(au.end(), std::make_move_iterator(nalus.begin()), std::make_move_iterator(nalus.end()));
        return cb(pts, dts, std::move(au));
      }
      // The times differ, so the held units form an access unit of their own and precede the new
      // one, keeping arrival order.
      if (auto ok = Flush(); !ok) return ok;
    }
    return cb(pts, dts, std::move(nalus));
  }
};

const char* const notSetUp = "received a packet for %s track %d, but track is not set up";

}  // namespace

// --- the rewindable connection ---

common::Task<common::Result<message::Message>> rewindableConn::Read() {
  if (rewinded_) {
    // After the rewind, recorded messages are handed out oldest first and removed as they go. Once
    // the queue is empty, reads go straight to the connection and nothing more is recorded.
    if (!entries_.empty()) {
      auto m = std::move(entries_.front());
      entries_.pop_front();
      co_return m;
    }
    co_return co_await conn_.Read();
  }
  auto m = co_await conn_.Read();
  if (!m) co_return m;
  const size_t size = RecordSize(*m);
  // Tested before storing, so the queue holds at most maxRecordedSize messages and
  // maxRecordedBytes counted bytes. The message that would cross either limit is not returned; the
  // read fails instead, which ends Initialize.
  if (entries_.size() >= maxRecordedSize || recordedBytes_ + size > maxRecordedBytes) {
    co_return common::Fail("max recorded size exceeded");
  }
  recordedBytes_ += size;
  entries_.push_back(*m);
  co_return m;
}

// --- discovery ---

common::Status marvoth::Reader::setupVideo(uint8_t id, const VideoExSequenceStart& s) {
  // Looking up an unknown ID inserts an empty entry, which is filled below. An entry that
  // multitrack discovery already added is empty too, so only a second sequence start for a
  // configured track is refused.
  auto& slot = videoTracks_[id];
  if (slot) return common::Fail(common::Sprintf("video track %d already setupped", id));
  switch (s.FourCC) {
    case FourCCAV1: {
      // The configuration OBUs are parsed just to reject a malformed sequence start; the track
      // itself carries no parameters.
      pelkora::av1::Bitstream bs;
      if (auto ok = bs.Unmarshal(s.AV1Config->ConfigOBUs); !ok) {
        return common::Fail(common::Errorf("invalid AV1 configuration: %w", ok.error()));
      }
      slot = std::make_shared<Track>(Track{codecs::AV1{}});
      return common::Ok();
    }
    case FourCCVP9:
      slot = std::make_shared<Track>(Track{codecs::VP9{}});
      return common::Ok();
    case FourCCHEVC: {
      common::ByteView vps, sps, pps;
      if (auto ok = h265FindParams(*s.HEVCConfig, vps, sps, pps); !ok) return ok;
      // The parameter sets were found as views, so the track gets its own copies and does not
      // depend on the message staying alive.
      slot = std::make_shared<Track>(
          Track{codecs::H265{common::Bytes(vps.begin(), vps.end()), common::Bytes(sps.begin(), sps.end()),
                             common::Bytes(pps.begin(), pps.end())}});
      return common::Ok();
    }
    // Every FourCC without a case above is handled as H.264, so AVCConfig must be set for it. A
    // new video codec needs its own case before this one.
    default: {
      common::ByteView sps, pps;
      if (auto ok = h264FindParams(*s.AVCConfig, sps, pps); !ok) return ok;
      slot = std::make_shared<Track>(
          Track{codecs::H264{common::Bytes(sps.begin(), sps.end()), common::Bytes(pps.begin(), pps.end())}});
      return common::Ok();
    }
  }
}

common::Status marvoth::Reader::setupAudio(uint8_t id, const AudioExCodedFrames& f) {
  const auto s = audioStarts_.find(id);
  // MP3 needs no sequence start, so `s` may be the end iterator for it and its case below must not
  // use `s`. The other codecs need a start with the same FourCC, which makes `s` valid in their
  // cases.
  if (f.FourCC != FourCCMP3) {
    if (s == audioStarts_.end()) return common::Fail("sequence start not received");
    if (s->second.FourCC != f.FourCC) {
      return common::Fail("AudioExSequenceStart FourCC and AudioExCodedFrames are different");
    }
  }
  auto& slot = audioTracks_[id];
  switch (f.FourCC) {
    case FourCCOpus:
      if (f.Payload.empty()) return common::Fail("invalid Opus frame");
      slot = std::make_shared<Track>(Track{codecs::Opus{s->second.OpusConfig}});
      return common::Ok();
    case FourCCFLAC:
      slot = std::make_shared<Track>(Track{codecs::FLAC{s->second.FlacConfig}});
      return common::Ok();
    case FourCCMP4A:
      slot = std::make_shared<Track>(Track{codecs::MPEG4Audio{s->second.AACConfig}});
      return common::Ok();
    case FourCCMP3:
      slot = std::make_shared<Track>(Track{codecs::MPEG1Audio{}});
      return common::Ok();
    default: {  // ac-3
      // The sync information takes the first 5 bytes and the bit stream information follows, so at
      // least 6 bytes are needed for the second parse to have input.
      if (f.Payload.size() <= 5) return common::Fail("invalid AC-3 frame");
      pelkora::ac3::SyncInfo si;
      if (auto ok = si.Unmarshal(f.Payload); !ok) return common::Fail(common::Errorf("invalid AC-3 frame: %w", ok.error()));
      pelkora::ac3::BSI bsi;
      if (auto ok = bsi.Unmarshal(common::ByteView(f.Payload).subspan(5)); !ok) {
        return common::Fail(common::Errorf("invalid AC-3 frame: %w", ok.error()));
      }
      const int rate = si.Fscod == 0 ? 48000 : si.Fscod == 1 ? 44100 : 32000;
      // Indexed by the AC-3 channel mode, counting full-range channels; the low-frequency channel
      // is added separately. Mode 7 with LfeOn gives 5 + 1 = 6 channels, and mode 2 without it
      // gives 2.
      static constexpr int channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
      slot = std::make_shared<Track>(Track{codecs::AC3{rate, channels[bsi.Acmod & 7] + (bsi.LfeOn ? 1 : 0)}});
      return common::Ok();
    }
  }
}

// A sequence start that carries the whole configuration (Opus, FLAC, AAC)
// makes the track at once: a publisher may send the frames of a quiet track
// seconds later (RTP packetizers gather AAC frames), or start its frames at
// a time well after that of its sequence starts (a relay joining a running
// stream), and the analysis may end before them. The others (AC-3, MP3)
// wait for their first frame.
common::Status marvoth::Reader::startAudio(uint8_t id, const AudioExSequenceStart& s) {
  // The emplace both stores the start for setupAudio and detects a repeated one, since inserting
  // an existing ID reports false.
  if (!audioStarts_.emplace(id, s).second) return common::Fail(common::Sprintf("audio track %d already setupped", id));
  // A track may exist before its start, for example when an MP3 frame has already created it. It
  // is kept as it is, so its TrackRef doesn't change.
  if (auto it = audioTracks_.find(id); it != audioTracks_.end() && it->second) return common::Ok();
  if (s.FourCC == FourCCOpus && s.OpusConfig) {
    audioTracks_[id] = std::make_shared<Track>(Track{codecs::Opus{s.OpusConfig}});
  } else if (s.FourCC == FourCCFLAC && s.FlacConfig) {
    audioTracks_[id] = std::make_shared<Track>(Track{codecs::FLAC{s.FlacConfig}});
  } else if (s.FourCC == FourCCMP4A && s.AACConfig) {
    audioTracks_[id] = std::make_shared<Track>(Track{codecs::MPEG4Audio{s.AACConfig}});
  }
  return common::Ok();
}

// Updates the track maps from one message and reports how it counts for the analysis. `timed`
// means its timestamp moves the analysis clock, and `skipEnd` means the analysis must not end on
// it. Neither flag is cleared here, so the caller passes both as false.
common::Status marvoth::Reader::discover(const Message& m, bool& timed, bool& skipEnd) {
  const auto time = [&] { timed = true; };
  const auto noTrack = [](const std::map<uint8_t, TrackRef>& tracks, uint8_t id) {
    const auto it = tracks.find(id);
    // An entry with a null track counts as missing. Such entries stand for multitrack IDs that
    // have been seen but not configured yet.
    return it == tracks.end() || !it->second;
  };
  if (const auto* v = std::get_if<Video>(&m)) {
    if (v->FrameType == VideoFrameTypeCommand) {
      skipEnd = true;
      return common::Ok();
    }
    time();
    // Only the first configuration defines track 0. Later ones are ignored here, but they are
    // recorded and reach the handlers, which pass changed parameter sets on.
    if (v->PacketType == VideoPacketTypeConfig && noTrack(videoTracks_, 0)) {
      if (v->Codec == CodecH264 && v->AVCConfig) {
        common::ByteView sps, pps;
        if (auto ok = h264FindParams(*v->AVCConfig, sps, pps); !ok) return ok;
        videoTracks_[0] = std::make_shared<Track>(
            Track{codecs::H264{common::Bytes(sps.begin(), sps.end()), common::Bytes(pps.begin(), pps.end())}});
      } else if (v->Codec == CodecH265 && v->HEVCConfig) {
        common::ByteView vps, sps, pps;
        if (auto ok = h265FindParams(*v->HEVCConfig, vps, sps, pps); !ok) return ok;
        videoTracks_[0] = std::make_shared<Track>(
            Track{codecs::H265{common::Bytes(vps.begin(), vps.end()), common::Bytes(sps.begin(), sps.end()),
                               common::Bytes(pps.begin(), pps.end())}});
      }
    }
    return common::Ok();
  }
  if (const auto* s = std::get_if<VideoExSequenceStart>(&m)) return setupVideo(0, *s);
  if (std::holds_alternative<VideoExCodedFrames>(m) || std::holds_alternative<VideoExFramesX>(m)) {
    time();
    return common::Ok();
  }
  if (const auto* mt = std::get_if<VideoExMultitrack>(&m)) {
    // Registers the ID even if this message configures nothing, so that Initialize can report a
    // track that was seen but never configured. An existing entry is left untouched.
    videoTracks_.try_emplace(mt->TrackID, nullptr);
    if (const auto* s = std::get_if<VideoExSequenceStart>(&mt->Wrapped)) return setupVideo(mt->TrackID, *s);
    if (std::holds_alternative<VideoExCodedFrames>(mt->Wrapped) || std::holds_alternative<VideoExFramesX>(mt->Wrapped)) {
      time();
    }
    return common::Ok();
  }
  if (const auto* a = std::get_if<Audio>(&m)) {
    if (a->Codec == 0) {
      skipEnd = true;
      return common::Ok();
    }
    time();
    if (!noTrack(audioTracks_, 0)) return common::Ok();
    const int channels = a->IsStereo ? 2 : 1;
    switch (a->Codec) {
      case CodecMPEG4Audio:
        // AAC waits for its configuration message, whereas the other codecs in this switch
        // describe themselves well enough in the message itself to make the track from any frame.
        if (a->AACType == AudioAACTypeConfig && a->AACConfig) {
          audioTracks_[0] = std::make_shared<Track>(Track{codecs::MPEG4Audio{a->AACConfig}});
        }
        break;
      case CodecMPEG1Audio:
        audioTracks_[0] = std::make_shared<Track>(Track{codecs::MPEG1Audio{}});
        break;
      case CodecLPCM: {
        // The two-bit rate field selects the entry: 1 gives 11025 Hz and 3 gives 44100 Hz. The
        // mask keeps the index within the table.
        static constexpr int rates[4] = {5512, 11025, 22050, 44100};
        audioTracks_[0] = std::make_shared<Track>(
            Track{codecs::LPCM{a->Depth == AudioDepth16 ? 16 : 8, rates[a->Rate & 3], channels}});
        break;
      }
      // Reached by every remaining codec value; the flag is true for CodecPCMU and false for the
      // rest.
      default:  // G.711
        audioTracks_[0] = std::make_shared<Track>(Track{codecs::G711{a->Codec == CodecPCMU, channels}});
        break;
    }
    return common::Ok();
  }
  if (const auto* s = std::get_if<AudioExSequenceStart>(&m)) return startAudio(0, *s);
  if (const auto* f = std::get_if<AudioExCodedFrames>(&m)) {
    time();
    // Once the track exists, further frames only move the clock and their payload is not examined.
    if (noTrack(audioTracks_, 0)) return setupAudio(0, *f);
    return common::Ok();
  }
  if (const auto* mt = std::get_if<AudioExMultitrack>(&m)) {
    audioTracks_.try_emplace(mt->TrackID, nullptr);
    if (const auto* f = std::get_if<AudioExCodedFrames>(&mt->Wrapped)) {
      time();
      if (noTrack(audioTracks_, mt->TrackID)) return setupAudio(mt->TrackID, *f);
    } else if (const auto* s = std::get_if<AudioExSequenceStart>(&mt->Wrapped)) {
      return startAudio(mt->TrackID, *s);
    }
  }
  return common::Ok();
}

namespace {

// The timestamp of a timed message (one that `discover` timed).
Duration TimeOf(const Message& m) {
  // The DTS field is looked for at compile time, so a message type that has one needs no case of
  // its own. Multitrack messages are opened one level, because the time belongs to the wrapped
  // message.
  return std::visit(
      [](const auto& r) -> Duration {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, AudioExMultitrack> || std::is_same_v<T, VideoExMultitrack>) {
          return std::visit(
              [](const auto& w) -> Duration {
                if constexpr (requires { w.DTS; }) return w.DTS;
                return Duration{0};
              },
              r.Wrapped);
        } else if constexpr (requires { r.DTS; }) {
          return r.DTS;
        } else {
          return Duration{0};
        }
      },
      m);
}

}  // namespace

common::Task<common::Status> marvoth::Reader::Initialize() {
  // A server connection must have its action accepted before messages are read from it. Other
  // connection types, and server connections already accepted, go straight to the analysis.
  if (auto* sc = dynamic_cast<ServerConn*>(Conn); sc != nullptr && !sc->ActionAccepted()) {
    if (auto ok = co_await sc->AcceptAction(); !ok) co_return ok;
  }
  rconn_ = std::make_unique<rewindableConn>(*Conn);

  bool seen = false;
  Duration start{0};
  Duration cur{0};
  while (true) {
    auto m = co_await rconn_->Read();
    // A connection that ends during the analysis makes Initialize fail, even if tracks were found
    // by then.
    if (!m) co_return common::Fail(m.error());
    bool timed = false;
    bool skipEnd = false;
    if (auto ok = discover(*m, timed, skipEnd); !ok) co_return ok;
    if (timed) {
      const Duration t = TimeOf(*m);
      // The first timed message sets the origin, so a stream joined late, with large timestamps,
      // is measured from its own beginning.
      if (!seen) start = t;
      cur = t;
      seen = true;
    }
    // Timestamps are 32-bit milliseconds that wrap around (a first DTS
    // below zero comes as one just below 2^32 ms).
    const auto elapsed = std::chrono::milliseconds(
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(cur - start).count()));
    // The unsigned conversion carries the difference across a wrap: from 4294967290 to 4 it is 10
    // ms. Before the first timed message both times are zero, so no time has elapsed.
    if (skipEnd || elapsed < analyzePeriod) continue;
    if (videoTracks_.empty() && audioTracks_.empty()) co_return common::Fail("no tracks found");
    for (const auto& [id, t] : videoTracks_) {
      if (!t) co_return common::Fail(common::Sprintf("video track %d not configured", id));
    }
    for (const auto& [id, t] : audioTracks_) {
      if (!t) co_return common::Fail(common::Sprintf("audio track %d not configured", id));
    }
    break;
  }
  // From here Read replays the whole analysis, so callbacks registered after Initialize also get
  // the frames that were used for discovery.
  rconn_->Rewind();
  co_return common::Ok();
}

std::vector<TrackRef> marvoth::Reader::Tracks() const {
  // Video tracks come first, then audio, each group in ascending track ID, as the maps are
  // ordered.
  std::vector<TrackRef> out;
  for (const auto& [id, t] : videoTracks_) out.push_back(t);
  for (const auto& [id, t] : audioTracks_) out.push_back(t);
  return out;
}

uint8_t marvoth::Reader::videoID(const TrackRef& t) const {
  // Tracks are matched by pointer, not by codec, so callers must pass a TrackRef obtained from
  // Tracks; an equal track built elsewhere yields 255. Two tracks with identical parameters stay
  // distinct.
  for (const auto& [id, tr] : videoTracks_) {
    if (tr == t) return id;
  }
  return 255;
}

uint8_t marvoth::Reader::audioID(const TrackRef& t) const {
  for (const auto& [id, tr] : audioTracks_) {
    if (tr == t) return id;
  }
  return 255;
}

// --- registrations ---

void marvoth::Reader::OnDataH264(const TrackRef& t, OnDataH26xFunc cb) {
  const uint8_t id = videoID(t);
  // Shared by the message handler and the finalizer below, so units held by the one can be flushed
  // by the other.
  auto st = std::make_shared<H264State>();
  st->cb = std::move(cb);
  onVideoData_[id] = [st](const Message& m) -> common::Status {
    bool drop = false;
    if (const auto* v = std::get_if<Video>(&m)) {
      switch (v->PacketType) {
        case VideoPacketTypeConfig: {
          // Held units precede the configuration in the stream, so they go out before its
          // parameter sets.
          if (auto ok = st->Flush(); !ok) return ok;
          if (!v->AVCConfig) return common::Ok();
          common::ByteView sps, pps;
          if (auto ok = h264FindParams(*v->AVCConfig, sps, pps); !ok) return ok;
          // SPS and PPS are delivered as an access unit of their own, in copies the callback may
          // keep. PTS is DTS plus the delta: a DTS of 100 ms and a delta of 40 ms give 140 ms.
          return st->cb(v->DTS + v->PTSDelta, v->DTS,
                        {common::SharedBytes::Copy(sps), common::SharedBytes::Copy(pps)});
        }
        case VideoPacketTypeAU: {
          auto nalus = DecodeAVCC(v->AU, drop);
          if (!nalus) return common::Fail(nalus.error());
          if (drop) return common::Ok();
          return st->Process(v->DTS + v->PTSDelta, v->DTS, std::move(*nalus));
        }
        case VideoPacketTypeEOS:
          return st->Flush();
        default:
          return common::Ok();
      }
    }
    if (const auto* f = std::get_if<VideoExCodedFrames>(&m)) {
      auto nalus = DecodeAVCC(f->Payload, drop);
      if (!nalus) return common::Fail(nalus.error());
      if (drop) return common::Ok();
      return st->Process(f->DTS + f->PTSDelta, f->DTS, std::move(*nalus));
    }
    if (const auto* f = std::get_if<VideoExFramesX>(&m)) {
      auto nalus = DecodeAVCC(f->Payload, drop);
      if (!nalus) return common::Fail(nalus.error());
      if (drop) return common::Ok();
      // This message type is used without a PTS delta, so the DTS serves as both times.
      return st->Process(f->DTS, f->DTS, std::move(*nalus));
    }
    return common::Ok();
  };
  // Read runs this when the connection fails or ends, the last chance for units still waiting for
  // an access unit.
  onVideoDataFinalizer_[id] = [st] { return st->Flush(); };
}

void marvoth::Reader::OnDataH265(const TrackRef& t, OnDataH26xFunc cb) {
  onVideoData_[videoID(t)] = [cb = std::move(cb)](const Message& m) -> common::Status {
    bool drop = false;
    if (const auto* v = std::get_if<Video>(&m)) {
      // A configuration message without HEVCConfig fails this test and is then dropped below, as
      // its packet type is not AU.
      if (v->PacketType == VideoPacketTypeConfig && v->HEVCConfig) {
        common::ByteView vps, sps, pps;
        if (auto ok = h265FindParams(*v->HEVCConfig, vps, sps, pps); !ok) return ok;
        return cb(v->DTS + v->PTSDelta, v->DTS,
                  {common::SharedBytes::Copy(vps), common::SharedBytes::Copy(sps), common::SharedBytes::Copy(pps)});
      }
      if (v->PacketType != VideoPacketTypeAU) return common::Ok();
      auto nalus = DecodeAVCC(v->AU, drop);
      if (!nalus) return common::Fail(nalus.error());
      if (drop) return common::Ok();
      return cb(v->DTS + v->PTSDelta, v->DTS, std::move(*nalus));
    }
    if (const auto* f = std::get_if<VideoExCodedFrames>(&m)) {
      auto nalus = DecodeAVCC(f->Payload, drop);
      if (!nalus) return common::Fail(nalus.error());
      if (drop) return common::Ok();
      return cb(f->DTS + f->PTSDelta, f->DTS, std::move(*nalus));
    }
    if (const auto* f = std::get_if<VideoExFramesX>(&m)) {
      auto nalus = DecodeAVCC(f->Payload, drop);
      if (!nalus) return common::Fail(nalus.error());
      if (drop) return common::Ok();
      return cb(f->DTS, f->DTS, std::move(*nalus));
    }
    return common::Ok();
  };
}

void marvoth::Reader::OnDataAV1(const TrackRef& t, OnDataAV1Func cb) {
  onVideoData_[videoID(t)] = [cb = std::move(cb)](const Message& m) -> common::Status {
    // Points into the message, which outlives this call, so the payload is not copied before
    // parsing.
    const common::SharedBytes* payload = nullptr;
    Duration pts{0};
    if (const auto* f = std::get_if<VideoExFramesX>(&m)) {
      payload = &f->Payload;
      pts = f->DTS;
    } else if (const auto* c = std::get_if<VideoExCodedFrames>(&m)) {
      payload = &c->Payload;
      pts = c->DTS + c->PTSDelta;
    } else {
      return common::Ok();
    }
    pelkora::av1::Bitstream bs;
    if (auto ok = bs.Unmarshal(*payload); !ok) return common::Fail(common::Errorf("unable to decode bitstream: %w", ok.error()));
    return cb(pts, std::move(bs.OBUs));
  };
}

void marvoth::Reader::OnDataVP9(const TrackRef& t, OnDataVP9Func cb) {
  onVideoData_[videoID(t)] = [cb = std::move(cb)](const Message& m) -> common::Status {
    // The payload is passed on whole: unlike H.264, H.265 and AV1, it is not split into units.
    if (const auto* f = std::get_if<VideoExFramesX>(&m)) return cb(f->DTS, f->Payload);
    if (const auto* c = std::get_if<VideoExCodedFrames>(&m)) return cb(c->DTS + c->PTSDelta, c->Payload);
    return common::Ok();
  };
}

namespace {

// Handler of enhanced coded frames only.
std::function<common::Status(const Message&)> CodedFramesOnly(OnDataBytesFunc cb) {
  return [cb = std::move(cb)](const Message& m) -> common::Status {
    // Multitrack frames also match, because dispatch unwraps them before calling the handler.
    if (const auto* f = std::get_if<AudioExCodedFrames>(&m)) return cb(f->DTS, f->Payload);
    return common::Ok();
  };
}

}  // namespace

void marvoth::Reader::OnDataOpus(const TrackRef& t, OnDataOpusFunc cb) { onAudioData_[audioID(t)] = CodedFramesOnly(std::move(cb)); }
void marvoth::Reader::OnDataFLAC(const TrackRef& t, OnDataFLACFunc cb) { onAudioData_[audioID(t)] = CodedFramesOnly(std::move(cb)); }
void marvoth::Reader::OnDataAC3(const TrackRef& t, OnDataAC3Func cb) { onAudioData_[audioID(t)] = CodedFramesOnly(std::move(cb)); }

void marvoth::Reader::OnDataMPEG4Audio(const TrackRef& t, OnDataMPEG4AudioFunc cb) {
  onAudioData_[audioID(t)] = [cb = std::move(cb)](const Message& m) -> common::Status {
    if (const auto* f = std::get_if<AudioExCodedFrames>(&m)) return cb(f->DTS, f->Payload);
    // The legacy message type carries both configuration and frames; the AACType test keeps
    // configurations away from the callback. The enhanced type above needs no such test.
    if (const auto* a = std::get_if<Audio>(&m); a != nullptr && a->AACType == AudioAACTypeAU) return cb(a->DTS, a->AU);
    return common::Ok();
  };
}

void marvoth::Reader::OnDataMPEG1Audio(const TrackRef& t, OnDataMPEG1AudioFunc cb) {
  onAudioData_[audioID(t)] = [cb = std::move(cb)](const Message& m) -> common::Status {
    if (const auto* f = std::get_if<AudioExCodedFrames>(&m)) return cb(f->DTS, f->Payload);
    if (const auto* a = std::get_if<Audio>(&m)) return cb(a->DTS, a->AU);
    return common::Ok();
  };
}

void marvoth::Reader::OnDataG711(const TrackRef& t, OnDataG711Func cb) {
  onAudioData_[audioID(t)] = [cb = std::move(cb)](const Message& m) -> common::Status {
    if (const auto* a = std::get_if<Audio>(&m)) return cb(a->DTS, a->AU);
    return common::Ok();
  };
}

void marvoth::Reader::OnDataLPCM(const TrackRef& t, OnDataLPCMFunc cb) {
  // The sample size is read once, at registration. Only 16-bit samples have a byte order to
  // change; 8-bit ones are forwarded as received.
  const auto* lpcm = t ? std::get_if<codecs::LPCM>(&t->Codec) : nullptr;
  const bool swap = lpcm != nullptr && lpcm->BitDepth == 16;
  onAudioData_[audioID(t)] = [cb = std::move(cb), swap](const Message& m) -> common::Status {
    const auto* a = std::get_if<Audio>(&m);
    if (a == nullptr) return common::Ok();
    if (!swap) return cb(a->DTS, a->AU);
    // Samples arrive least significant byte first: the callback gets them
    // most significant byte first, in a buffer of their own (the received
    // body stays as it came).
    common::Bytes b(a->AU.begin(), a->AU.end());
    // Swaps whole pairs: 34 12 becomes 12 34. With an odd length the last byte has no partner and
    // keeps its place, as the bound i + 1 < size stops before it.
    for (size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
    return cb(a->DTS, common::SharedBytes(std::move(b)));
  };
}

// --- reading ---

common::Status marvoth::Reader::dispatch(const Message& m) {
  const auto toVideo = [&](uint8_t id, const Message& msg) -> common::Status {
    const auto t = videoTracks_.find(id);
    // The track is checked before the handler, so a frame for an unknown track is an error, while
    // one for a known track nobody registered for is silently dropped.
    if (t == videoTracks_.end() || !t->second) return common::Fail(common::Sprintf(notSetUp, "video", id));
    const auto h = onVideoData_.find(id);
    if (h == onVideoData_.end()) return common::Ok();  // no registration: dropped
    return h->second(msg);
  };
  const auto toAudio = [&](uint8_t id, const Message& msg) -> common::Status {
    const auto t = audioTracks_.find(id);
    if (t == audioTracks_.end() || !t->second) return common::Fail(common::Sprintf(notSetUp, "audio", id));
    const auto h = onAudioData_.find(id);
    if (h == onAudioData_.end()) return common::Ok();
    return h->second(msg);
  };
  if (const auto* v = std::get_if<Video>(&m)) {
    if (v->FrameType == VideoFrameTypeCommand) return common::Ok();
    return toVideo(0, m);
  }
  if (std::holds_alternative<VideoExCodedFrames>(m) || std::holds_alternative<VideoExFramesX>(m)) return toVideo(0, m);
  if (const auto* mt = std::get_if<VideoExMultitrack>(&m)) {
    // The wrapped frame becomes a message of its own, so handlers see the same types for any track
    // ID and need no multitrack case.
    if (const auto* f = std::get_if<VideoExCodedFrames>(&mt->Wrapped)) return toVideo(mt->TrackID, Message(*f));
    if (const auto* f = std::get_if<VideoExFramesX>(&mt->Wrapped)) return toVideo(mt->TrackID, Message(*f));
    return common::Ok();
  }
  if (const auto* a = std::get_if<Audio>(&m)) {
    if (a->Codec == 0) return common::Ok();
    return toAudio(0, m);
  }
  if (std::holds_alternative<AudioExCodedFrames>(m)) return toAudio(0, m);
  if (const auto* mt = std::get_if<AudioExMultitrack>(&m)) {
    if (const auto* f = std::get_if<AudioExCodedFrames>(&mt->Wrapped)) return toAudio(mt->TrackID, Message(*f));
  }
  // Sequence starts, metadata and other messages end here without a callback. Parameters from
  // enhanced sequence starts reach the caller through the track, not through the frame callbacks.
  return common::Ok();
}

common::Task<common::Status> marvoth::Reader::Read() {
  // Handles one message per call and may invoke no callback at all. It needs rconn_, which
  // Initialize creates; callbacks should be registered before the first call, as replayed messages
  // are consumed once.
  auto m = co_await rconn_->Read();
  if (!m) {
    // Held SEI units reach their track before the reading ends.
    for (auto& [id, flush] : onVideoDataFinalizer_) (void)flush();
    co_return common::Fail(m.error());
  }
  co_return dispatch(*m);
}

}  // namespace marvoth
