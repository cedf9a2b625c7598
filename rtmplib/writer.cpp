/*
 * Sends media tracks over an RTMP connection, in the classic messages where they suffice and in
 * the enhanced ones elsewhere. Initialize accepts a pending action, announces the tracks with
 * metadata and codec configurations, and starts or leaves to the owner the reading of the peer.
 * After that each Write method goes through writeFrame, which has FrameMessage build the record
 * and write send or queue it. Track ids come from the order of Tracks, counted apart for video and
 * audio, so the list has to stay as announced. The end of reading is recorded once, by endReading,
 * and Wait reports it.
 */
#include "rtmplib/writer.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/format.hpp"
#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h264/sps.hpp"
#include "medialib/codecs/h265/nalu_type.hpp"
#include "medialib/codecs/h265/sps.hpp"
#include "medialib/codecs/mpeg1audio/frame_header.hpp"
#include "medialib/codecs/vp9/header.hpp"
#include "medialib/formats/mp4/codec_boxes_writer.hpp"
#include "rtmplib/conn_settings.hpp"
#include "rtmplib/server_conn.hpp"

namespace marvoth {

namespace {

using namespace message;

// These parameter sets are used by writeTracks for H264 and H265 tracks that lack their own. The
// public views further down point into the arrays, which therefore need static storage.
constexpr uint8_t kH264SPS[] = {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27, 0xe5, 0x84, 0x00, 0x00,
                                0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20};
constexpr uint8_t kH264PPS[] = {0x08, 0x06, 0x07, 0x08};
constexpr uint8_t kH265VPS[] = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00,
                                0xb0, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x7b, 0x18, 0xb0, 0x24};
constexpr uint8_t kH265SPS[] = {0x42, 0x01, 0x01, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0xb0, 0x00, 0x00,
                                0x03, 0x00, 0x00, 0x03, 0x00, 0x7b, 0xa0, 0x07, 0x82, 0x00, 0x88, 0x7d,
                                0xb6, 0x71, 0x8b, 0x92, 0x44, 0x80, 0x53, 0x88, 0x88, 0x92, 0xcf, 0x24,
                                0xa6, 0x92, 0x72, 0xc9, 0x12, 0x49, 0x22, 0xdc, 0x91, 0xaa, 0x48, 0xfc,
                                0xa2, 0x23, 0xff, 0x00, 0x01, 0x00, 0x01, 0x6a, 0x02, 0x02, 0x02, 0x01};
constexpr uint8_t kH265PPS[] = {0x44, 0x01, 0xc0, 0x25, 0x2f, 0x05, 0x32, 0x40};

// Maps a sample rate to its code in the classic audio header. Only the four exact values match:
// 44100 succeeds, while 48000 returns false and leaves code untouched.
bool ClassicRate(int rate, uint8_t& code) {
  switch (rate) {
    case 5512: code = AudioRate5512; return true;
    case 11025: code = AudioRate11025; return true;
    case 22050: code = AudioRate22050; return true;
    case 44100: code = AudioRate44100; return true;
    default: return false;
  }
}

common::SharedBytes AVCCOf(std::vector<common::SharedBytes> au) {
  return common::SharedBytes(pelkora::h264::AVCC::Marshal(au));
}

}  // namespace

// The result is in the form that WriteH264AVCC and WriteH265AVCC take, so an access unit can be
// encoded ahead of the write.
common::SharedBytes EncodeAVCC(const std::vector<common::SharedBytes>& au) { return AVCCOf(au); }

// Puts a temporal delimiter in front of the unit's OBUs and marshals them as one bitstream. The
// list holds views only, so the bytes of tu are read in place until MarshalOBUs has run.
common::Result<common::SharedBytes> EncodeAV1(const std::vector<common::SharedBytes>& tu) {
  std::vector<common::ByteView> obus;
  // One more than the input, for the delimiter.
  obus.reserve(tu.size() + 1);
  static const uint8_t temporalDelimiter = 0x10;
  obus.emplace_back(&temporalDelimiter, 1);
  for (const auto& o : tu) obus.emplace_back(o);
  auto bs = pelkora::av1::Bitstream::MarshalOBUs(obus);
  if (!bs) return common::Fail(bs.error());
  return common::SharedBytes(std::move(*bs));
}

namespace {

// The views own nothing: the caller has to keep the access unit's buffers alive for as long as it
// uses the result.
std::vector<common::ByteView> Views(std::vector<common::SharedBytes> au) {
  return {au.begin(), au.end()};
}

// A record for a track id: itself for id 0, in a one-track multitrack
// wrapper otherwise.
template <typename R>
Message VideoFor(uint8_t id, R r) {
  // Id 0 goes without a wrapper, so a stream with a single video track contains no multitrack
  // records at all.
  if (id == 0) return r;
  return VideoExMultitrack{VideoExMultitrackTypeOneTrack, id, std::move(r)};
}
template <typename R>
Message AudioFor(uint8_t id, R r) {
  if (id == 0) return r;
  return AudioExMultitrack{AudioExMultitrackTypeOneTrack, id, std::move(r)};
}

// An enhanced video frame of a track: coded frames with their composition
// offset, or frames without one when PTS and DTS agree.
Message EnhancedVideo(uint8_t id, message::FourCC fourCC, Duration pts, Duration dts, common::SharedBytes payload,
                      bool key) {
  // The offset is pts - dts: with pts 80 ms and dts 40 ms the frame is sent at 40 ms with an
  // offset of 40 ms. When both are equal the offset would be zero, and the shorter record says the
  // same.
  if (pts == dts) {
    return VideoFor(id, VideoExFramesX{VideoChunkStreamID, dts, messageStream1, fourCC, std::move(payload), key});
  }
  return VideoFor(id,
                  VideoExCodedFrames{VideoChunkStreamID, dts, messageStream1, fourCC, pts - dts, std::move(payload), key});
}

// An enhanced audio frame of a track.
Message EnhancedAudio(uint8_t id, message::FourCC fourCC, Duration pts, common::SharedBytes payload) {
  return AudioFor(id, AudioExCodedFrames{AudioChunkStreamID, pts, messageStream1, fourCC, std::move(payload)});
}

}  // namespace

const common::ByteView defaultH264SPS(kH264SPS);
const common::ByteView defaultH264PPS(kH264PPS);
const common::ByteView defaultH265VPS(kH265VPS);
const common::ByteView defaultH265SPS(kH265SPS);
const common::ByteView defaultH265PPS(kH265PPS);

// Builds the H264 configuration record from one SPS and one PPS. Profile and level come from the
// parsed SPS; the PPS is copied without being parsed.
common::Result<pelkora::mp4::AvcC> MakeAvcC(common::ByteView sps, common::ByteView pps) {
  pelkora::h264::SPS s;
  if (auto ok = s.Unmarshal(sps); !ok) return common::Fail(ok.error());
  // The compatibility flags are read straight from the third byte below, so the SPS needs at least
  // three bytes.
  if (sps.size() < 3) return common::Fail("SPS is too short");
  pelkora::mp4::AvcC c;
  c.ConfigurationVersion = 1;
  c.Profile = s.ProfileIdc;
  c.ProfileCompatibility = sps[2];
  c.Level = s.LevelIdc;
  // Stored as the size minus one: 3 means that each NAL unit is preceded by a 4-byte length, and
  // the frames have to be marshalled to match.
  c.LengthSizeMinusOne = 3;
  c.SequenceParameterSets = {common::Bytes(sps.begin(), sps.end())};
  c.PictureParameterSets = {common::Bytes(pps.begin(), pps.end())};
  return c;
}

namespace {

// Both the raw parameter sets and the parsed SPS go into the record, so an SPS that does not parse
// is an error here, before anything is built.
common::Result<pelkora::mp4::HvcC> MakeHvcCOf(common::ByteView vps, common::ByteView sps, common::ByteView pps) {
  pelkora::h265::SPS s;
  if (auto ok = s.Unmarshal(sps); !ok) return common::Fail(ok.error());
  const pelkora::mp4::codecs::H265 c{common::Bytes(vps.begin(), vps.end()), common::Bytes(sps.begin(), sps.end()),
                                     common::Bytes(pps.begin(), pps.end())};
  return pelkora::mp4::MakeHvcC(c, s);
}

}  // namespace

// The position of `t` among the tracks of its kind, as numbered when they
// were announced (a track listed twice: its last place); 0 before.
uint8_t marvoth::Writer::kindID(const TrackRef& t, bool video) const {
  // Until writeTracks has numbered the tracks, every track counts as the first of its kind.
  if (!numbered_) return 0;
  uint8_t id = 0;
  uint8_t n = 0;
  // For Tracks = {H264, Opus, H265} the video ids are 0 and 1, and Opus has audio id 0. Tracks are
  // compared by address, not by codec, so two tracks with equal codecs keep different ids. A track
  // that is not in the list gets 0.
  for (const auto& x : Tracks) {
    if (codecs::IsVideo(x->Codec) != video) continue;
    if (x.get() == t.get()) id = n;
    ++n;
  }
  return id;
}

// (Records are built in statements of their own, not inside co_await
// expressions: g++ 12 destroys such temporaries twice.)
common::Task<common::Status> marvoth::Writer::write(Message m) {
  // In deferred mode the message is only queued, and no method below flushes it: that is up to the
  // owner. Success then means queued, not sent.
  if (Deferred) co_return Conn->Queue(std::move(m));
  co_return co_await Conn->Write(std::move(m));
}

// Announces the tracks: metadata first, then one configuration per video track, then the audio
// ones. A decoder needs its configuration before the first frame, so this has to finish before any
// frame is written. The first failure ends it, with the earlier messages already written or
// queued.
common::Task<common::Status> marvoth::Writer::writeTracks() {
  std::vector<TrackRef> video;
  std::vector<TrackRef> audio;
  for (const auto& t : Tracks) {
    auto& list = codecs::IsVideo(t->Codec) ? video : audio;
    list.push_back(t);
  }
  // From here on kindID returns real positions. They agree with the loop indexes used as ids
  // below, because both count Tracks in the same order.
  numbered_ = true;

  // Describes the first track of each kind; a codec id of 0 says that there is none. The data
  // rates are always given as 0.
  amf0::Object meta{
      {"videocodecid", video.empty() ? 0.0 : double(codecs::ID(video[0]->Codec))},
      {"videodatarate", 0.0},
      {"audiocodecid", audio.empty() ? 0.0 : double(codecs::ID(audio[0]->Codec))},
      {"audiodatarate", 0.0},
  };
  // Lists the tracks after the first, keyed from "2": the second track, whose id in the records is
  // 1, appears under "2", the third under "3".
  const auto infoMap = [](const std::vector<TrackRef>& tracks, const char* id, const char* rate) {
    amf0::Object m;
    for (size_t i = 1; i < tracks.size(); ++i) {
      m.push_back({std::to_string(i + 1), amf0::Object{{id, double(codecs::ID(tracks[i]->Codec))}, {rate, 0.0}}});
    }
    return m;
  };
  // The maps appear only with two or more tracks of the kind, so the usual one video and one audio
  // track give plain metadata.
  if (video.size() >= 2) meta.push_back({"videoTrackIdInfoMap", infoMap(video, "videocodecid", "videodatarate")});
  if (audio.size() >= 2) meta.push_back({"audioTrackIdInfoMap", infoMap(audio, "audiocodecid", "audiodatarate")});
  const Message metadata = DataAMF0{AudioChunkStreamID, messageStream1, {"@setDataFrame", "onMetaData", meta}};
  if (auto ok = co_await write(metadata); !ok) co_return ok;

  for (size_t i = 0; i < video.size(); ++i) {
    const auto id = static_cast<uint8_t>(i);
    VideoExSequenceStart start{VideoChunkStreamID, messageStream1, 0, nullptr, nullptr, nullptr, nullptr};
    Message m;
    if (const auto* h = std::get_if<codecs::H264>(&video[i]->Codec)) {
      // All or nothing: an SPS without its PPS is not paired with a default PPS, as a PPS is tied
      // to the SPS it refers to. If either is missing, both defaults are used.
      const bool own = !h->SPS.empty() && !h->PPS.empty();
      auto c = MakeAvcC(own ? common::ByteView(h->SPS) : defaultH264SPS, own ? common::ByteView(h->PPS) : defaultH264PPS);
      if (!c) co_return common::Fail(c.error());
      auto ref = std::make_shared<const pelkora::mp4::AvcC>(std::move(*c));
      // The first H264 track uses the classic message, the others the enhanced one. FrameMessage
      // splits at the same id, and the two have to stay in step, or frames would arrive in another
      // form than their configuration.
      if (id == 0) {
        Video v;
        v.ChunkStreamID = VideoChunkStreamID;
        v.MessageStreamID = messageStream1;
        v.FrameType = VideoFrameTypeKeyFrame;
        v.Codec = CodecH264;
        v.PacketType = VideoPacketTypeConfig;
        v.AVCConfig = ref;
        m = v;
      } else {
        start.FourCC = FourCCAVC;
        start.AVCConfig = ref;
        m = VideoFor(id, start);
      }
    } else if (const auto* h = std::get_if<codecs::H265>(&video[i]->Codec)) {
      // The same rule as for H264, with three sets: one missing set replaces them all. H265 has no
      // classic form here, so even track 0 gets an enhanced sequence start.
      const bool own = !h->VPS.empty() && !h->SPS.empty() && !h->PPS.empty();
      auto c = own ? MakeHvcCOf(h->VPS, h->SPS, h->PPS) : MakeHvcCOf(defaultH265VPS, defaultH265SPS, defaultH265PPS);
      if (!c) co_return common::Fail(c.error());
      start.FourCC = FourCCHEVC;
      start.HEVCConfig = std::make_shared<const pelkora::mp4::HvcC>(std::move(*c));
      m = VideoFor(id, start);
    } else if (std::holds_alternative<codecs::VP9>(video[i]->Codec)) {
      // Fixed values, the same for each VP9 track: nothing here is derived from the stream itself.
      auto c = std::make_shared<pelkora::mp4::VpcC>();
      c->Version = 1;
      c->Flags = 0;
      c->Profile = 0;
      c->Level = 40;
      c->BitDepth = 8;
      c->ChromaSubsampling = 1;
      c->VideoFullRangeFlag = 0;
      c->ColourPrimaries = 2;
      c->TransferCharacteristics = 2;
      c->MatrixCoefficients = 2;
      start.FourCC = FourCCVP9;
      start.VP9Config = c;
      m = VideoFor(id, start);
    } else {  // AV1
      // Also fixed, sequence header included, whatever the track's own parameters are. This is the
      // last branch, so a new video codec needs one of its own above it, or it would be announced
      // as AV1.
      auto c = std::make_shared<pelkora::mp4::Av1C>();
      c->Marker = 1;
      c->Version = 1;
      c->SeqProfile = 0;
      c->SeqLevelIdx0 = 8;
      c->ChromaSubsamplingX = 1;
      c->ChromaSubsamplingY = 1;
      c->ConfigOBUs = {0x0a, 0x0b, 0x00, 0x00, 0x00, 0x42, 0xab, 0xbf, 0xc3, 0x70, 0x0b, 0xe0, 0x01};
      start.FourCC = FourCCAV1;
      start.AV1Config = c;
      m = VideoFor(id, start);
    }
    if (auto ok = co_await write(m); !ok) co_return ok;
  }

  for (size_t i = 0; i < audio.size(); ++i) {
    const auto id = static_cast<uint8_t>(i);
    AudioExSequenceStart start{AudioChunkStreamID, messageStream1, 0, nullptr, nullptr, nullptr};
    // Stays empty for codecs that have no configuration to announce, such as G711 and LPCM;
    // nothing is sent for them. MPEG-1 audio matches no branch and is skipped the same way.
    std::optional<Message> m;
    const auto& c = audio[i]->Codec;
    if (const auto* a = std::get_if<codecs::MPEG4Audio>(&c)) {
      if (id == 0) {
        Audio au;
        au.ChunkStreamID = AudioChunkStreamID;
        au.MessageStreamID = messageStream1;
        au.Codec = CodecMPEG4Audio;
        // For AAC the rate, depth and stereo fields are constants. The receiver takes the real
        // values from AACConfig, so a 48000 Hz mono track is also marked 44100 and stereo.
        au.Rate = AudioRate44100;
        au.Depth = AudioDepth16;
        au.IsStereo = true;
        au.AACType = AudioAACTypeConfig;
        au.AACConfig = a->Config;
        m = au;
      } else {
        start.ChunkStreamID = VideoChunkStreamID;
        start.FourCC = FourCCMP4A;
        start.AACConfig = a->Config;
        m = AudioFor(id, start);
      }
    } else if (const auto* o = std::get_if<codecs::Opus>(&c)) {
      start.FourCC = FourCCOpus;
      start.OpusConfig = o->IDHeader;
      m = AudioFor(id, start);
    } else if (const auto* f = std::get_if<codecs::FLAC>(&c)) {
      start.FourCC = FourCCFLAC;
      start.FlacConfig = f->StreamInfo;
      m = AudioFor(id, start);
    } else if (std::holds_alternative<codecs::AC3>(c)) {
      // AC-3 is announced by its FourCC alone, without a configuration.
      start.FourCC = FourCCAC3;
      m = AudioFor(id, start);
    } else if (std::holds_alternative<codecs::G711>(c)) {
      // G711 is written as a classic message, which has no place for a track id. It can therefore
      // be only the first audio track.
      if (id != 0) co_return common::Fail("it is not possible to use G711 tracks as secondary tracks");
    } else if (const auto* l = std::get_if<codecs::LPCM>(&c)) {
      if (id != 0) co_return common::Fail("it is not possible to use LPCM tracks as secondary tracks");
      // The code itself is not needed yet: the call only checks that the rate has one, so that a
      // track at 48000 Hz fails here and not at its first frame. FrameMessage looks the code up
      // again for each frame.
      uint8_t code = 0;
      if (!ClassicRate(l->SampleRate, code)) {
        co_return common::Fail(common::Sprintf("unsupported sample rate: %v", l->SampleRate));
      }
      if (l->BitDepth != 8 && l->BitDepth != 16) {
        co_return common::Fail(common::Sprintf("unsupported bit depth: %v", l->BitDepth));
      }
    }
    if (m) {
      if (auto ok = co_await write(*m); !ok) co_return ok;
    }
  }
  co_return common::Ok();
}

// Call once, before any frame and before Wait. If it fails, started_ stays false, and the waiting
// and reading methods answer "not initialized".
common::Task<common::Status> marvoth::Writer::Initialize() {
  // The cast gives null for a connection that is not a ServerConn, which has no action to accept.
  // An action that the owner has accepted already is not answered a second time.
  if (auto* sc = dynamic_cast<ServerConn*>(Conn); sc != nullptr && !sc->ActionAccepted()) {
    if (auto ok = co_await sc->AcceptAction(); !ok) co_return ok;
  }
  if (auto ok = co_await writeTracks(); !ok) co_return ok;
  // The reading task: acknowledgements and pings of the peer are processed
  // by the read-writer; the messages themselves are dropped. Between them
  // (a peer that plays sends little) it only waits for the socket, with no
  // read in progress.
  started_ = true;
  // The owner then has to run ReadPeer or StartReadPeer itself. Otherwise the peer's messages are
  // not read, and Wait has nothing that would end it.
  if (OwnerReads) co_return common::Ok();
  auto ex = co_await boost::asio::this_coro::executor;
  // The task runs on the caller's executor and uses this writer through a plain pointer, so the
  // writer has to outlive it; Wait tells when that is over.
  boost::asio::co_spawn(ex, readLoop(), [this](std::exception_ptr e) {
    // e is tested first for a reason: after a normal end readLoop has already called endReading,
    // and the writer may be gone by now. Only an exception, which skipped endReading, leaves work
    // to do here.
    if (e && !readerDone_.IsSet()) endReading(common::Fail("terminated"));
  });
  co_return common::Ok();
}

common::Task<void> marvoth::Writer::readLoop() {
  while (true) {
    // A failed wait and a failed read end the loop alike: the error is recorded and nothing of the
    // writer is used afterwards.
    if (auto w = co_await Conn->WaitReadable(); !w) {
      endReading(std::move(w));
      co_return;
    }
    auto m = co_await Conn->Read();
    if (!m) {
      endReading(common::Fail(m.error()));
      co_return;
    }
  }
}

// Runs the reading loop inside the caller's task, for a writer with OwnerReads set. It returns
// when reading ends, with the same error that Wait gives.
common::Task<common::Status> marvoth::Writer::ReadPeer() {
  // Reading ends once per writer, so a call after the end is refused like one before the start.
  if (!started_ || readerDone_.IsSet()) co_return common::Fail("not initialized");
  bool failed = false;
  try {
    co_await readLoop();
  } catch (...) {
    // As the spawned task's end would be.
    failed = true;
  }
  // Skipped when the loop had recorded its end before the exception, so that OnDone does not run
  // twice.
  if (failed && !readerDone_.IsSet()) endReading(common::Fail("terminated"));
  co_return readerErr_;
}

void marvoth::Writer::StartReadPeer(const boost::asio::any_io_executor& ex, std::function<void(common::Status)> done) {
  if (!started_ || readerDone_.IsSet()) {
    // Posted rather than called, so that done does not run inside this call, where the caller may
    // still hold a lock or be setting itself up.
    boost::asio::post(ex, [done = std::move(done)] { done(common::Fail("not initialized")); });
    return;
  }
  waitPeer(ex, std::move(done));
}

// One round of waiting and reading, which starts the next round from its completion handler. While
// the peer is silent only the handler is kept; a coroutine exists just for the time of a read.
// Both ex and done travel by value from handler to handler, so nothing depends on the first
// caller's stack.
void marvoth::Writer::waitPeer(boost::asio::any_io_executor ex, std::function<void(common::Status)> done) {
  Conn->StartWaitReadable(ex, [this, ex, done = std::move(done)](common::Status ok) mutable {
    if (!ok) return endWaiting(std::move(ok), done);
    // Something came: read it (a message may take more than one read),
    // and whatever else is there already, then wait again.
    boost::asio::co_spawn(ex, readBuffered(),
                          boost::asio::bind_executor(ex, [this, ex, done = std::move(done)](const std::exception_ptr& e,
                                                                                            common::Status st) mutable {
                            // After an exception st holds no useful result, so it is replaced
                            // before it is tested.
                            if (e) st = common::Fail("terminated");
                            if (!st) return endWaiting(std::move(st), done);
                            waitPeer(std::move(ex), std::move(done));
                          }));
  });
}

// The first read is unconditional, since the socket has just reported data. The loop then goes on
// while the connection holds bytes it has already taken from the socket: those would not make the
// socket readable again, and a message could sit there until the peer sends more.
common::Task<common::Status> marvoth::Writer::readBuffered() {
  do {
    auto m = co_await Conn->Read();
    if (!m) co_return common::Fail(m.error());
  } while (Conn->Buffered());
  co_return common::Ok();
}

// `done` may hold the writer: it is taken out of the handler that runs this
// and called last.
void marvoth::Writer::endWaiting(common::Status err, std::function<void(common::Status)>& done) {
  auto d = std::move(done);
  // err is copied here and moved into d afterwards. Both d and err belong to this call, not to the
  // writer, so the last line works even if the writer is destroyed once the signal is set.
  endReading(err);
  d(std::move(err));
}

// OnDone runs before the signal is set: once it is, the owner may destroy
// the writer at any moment (its Wait has returned), so nothing of the
// writer is touched after it.
void marvoth::Writer::endReading(common::Status err) {
  // Stored before the signal, because Wait reads it as soon as it wakes.
  readerErr_ = std::move(err);
  if (OnDone) OnDone();
  readerDone_.Set();
}

common::Task<common::Status> marvoth::Writer::Wait() {
  // Without this check a call before Initialize would wait for a signal that nobody is going to
  // set.
  if (!started_) co_return common::Fail("not initialized");
  co_await readerDone_.Wait();
  co_return readerErr_;
}

// --- frames ---

common::Task<common::Status> marvoth::Writer::WriteH264(TrackRef t, Duration pts, Duration dts,
                                               std::vector<common::SharedBytes> au) {
  // The key test has to come before au is moved into AVCCOf, because the views point into its
  // buffers.
  const auto views = Views(au);
  const bool key = pelkora::h264::IsRandomAccess(views);
  co_return co_await WriteH264AVCC(std::move(t), pts, dts, AVCCOf(std::move(au)), key);
}

// For access units that are already in AVCC form. The caller says whether the frame is a key
// frame; the payload is not inspected.
common::Task<common::Status> marvoth::Writer::WriteH264AVCC(TrackRef t, Duration pts, Duration dts,
                                                   common::SharedBytes avcc, bool key) {
  co_return co_await writeFrame(FrameKind::H264AVCC, t, pts, dts, std::move(avcc), key);
}

common::Task<common::Status> marvoth::Writer::WriteH265(TrackRef t, Duration pts, Duration dts,
                                               std::vector<common::SharedBytes> au) {
  const auto views = Views(au);
  const bool key = pelkora::h265::IsRandomAccess(views);
  co_return co_await WriteH265AVCC(std::move(t), pts, dts, AVCCOf(std::move(au)), key);
}

common::Task<common::Status> marvoth::Writer::WriteH265AVCC(TrackRef t, Duration pts, Duration dts,
                                                   common::SharedBytes avcc, bool key) {
  co_return co_await writeFrame(FrameKind::H265AVCC, t, pts, dts, std::move(avcc), key);
}

// Takes the raw OBUs of one temporal unit. The same time is used for presentation and decoding, so
// AV1 frames go out without a composition offset.
common::Task<common::Status> marvoth::Writer::WriteAV1(TrackRef t, Duration pts, std::vector<common::Bytes> tu) {
  std::vector<common::SharedBytes> obus;
  obus.reserve(tu.size());
  for (auto& o : tu) obus.emplace_back(std::move(o));
  auto bs = EncodeAV1(obus);
  if (!bs) co_return common::Fail(bs.error());
  // Judged on the unit's own OBUs, which EncodeAV1 has read but not consumed; the added delimiter
  // is not among them.
  const bool key = pelkora::av1::IsRandomAccess2(obus);
  co_return co_await WriteAV1Encoded(std::move(t), pts, std::move(*bs), key);
}

common::Task<common::Status> marvoth::Writer::WriteAV1Encoded(TrackRef t, Duration pts, common::SharedBytes bitstream,
                                                              bool key) {
  co_return co_await writeFrame(FrameKind::AV1, t, pts, pts, std::move(bitstream), key);
}

// The false has no effect: FrameMessage reads the key flag from the VP9 frame header itself.
common::Task<common::Status> marvoth::Writer::WriteVP9(TrackRef t, Duration pts, common::SharedBytes frame) {
  co_return co_await writeFrame(FrameKind::VP9, t, pts, pts, std::move(frame), false);
}

// Here and in the other audio methods, pts serves as both times, and the key flag is not used.
common::Task<common::Status> marvoth::Writer::WriteOpus(TrackRef t, Duration pts, common::SharedBytes packet) {
  co_return co_await writeFrame(FrameKind::Opus, t, pts, pts, std::move(packet), false);
}

common::Task<common::Status> marvoth::Writer::WriteFLAC(TrackRef t, Duration pts, common::SharedBytes frame) {
  co_return co_await writeFrame(FrameKind::FLAC, t, pts, pts, std::move(frame), false);
}

common::Task<common::Status> marvoth::Writer::WriteAC3(TrackRef t, Duration pts, common::SharedBytes frame) {
  co_return co_await writeFrame(FrameKind::AC3, t, pts, pts, std::move(frame), false);
}

common::Task<common::Status> marvoth::Writer::WriteMPEG4Audio(TrackRef t, Duration pts, common::SharedBytes au) {
  co_return co_await writeFrame(FrameKind::MPEG4Audio, t, pts, pts, std::move(au), false);
}

// The frame has to begin with its MPEG audio header: FrameMessage takes the sample rate and the
// channel mode from it, not from the track.
common::Task<common::Status> marvoth::Writer::WriteMPEG1Audio(TrackRef t, Duration pts, common::SharedBytes frame) {
  co_return co_await writeFrame(FrameKind::MPEG1Audio, t, pts, pts, std::move(frame), false);
}

common::Task<common::Status> marvoth::Writer::WriteG711(TrackRef t, Duration pts, common::SharedBytes samples) {
  co_return co_await writeFrame(FrameKind::G711, t, pts, pts, std::move(samples), false);
}

common::Task<common::Status> marvoth::Writer::WriteLPCM(TrackRef t, Duration pts, common::SharedBytes samples) {
  co_return co_await writeFrame(FrameKind::LPCM, t, pts, pts, std::move(samples), false);
}

common::Task<common::Status> marvoth::Writer::writeFrame(FrameKind kind, TrackRef t, Duration pts, Duration dts,
                                                         common::SharedBytes payload, bool key) {
  auto msg = FrameMessage(kind, t, pts, dts, std::move(payload), key);
  if (!msg) co_return common::Fail(msg.error());
  // Moved into a named local first, for the compiler reason given above write.
  const Message m = std::move(*msg);
  co_return co_await write(m);
}

// Builds the record for one frame without sending it and without changing the writer. An error
// concerns this frame only; the connection is not touched.
common::Result<Message> marvoth::Writer::FrameMessage(FrameKind kind, const TrackRef& t, Duration pts, Duration dts,
                                                      common::SharedBytes payload, bool key) const {
  switch (kind) {
    case FrameKind::H264AVCC: {
      const uint8_t id = videoID(t);
      // Classic form for the first H264 track, as in writeTracks. PTSDelta carries the reordering:
      // pts 120 ms and dts 40 ms give DTS 40 ms and a delta of 80 ms.
      if (id == 0) {
        Video v;
        v.ChunkStreamID = VideoChunkStreamID;
        v.DTS = dts;
        v.MessageStreamID = messageStream1;
        v.FrameType = key ? VideoFrameTypeKeyFrame : VideoFrameTypeInterFrame;
        v.Codec = CodecH264;
        v.PacketType = VideoPacketTypeAU;
        v.PTSDelta = pts - dts;
        v.AU = std::move(payload);
        return Message(std::move(v));
      }
      return EnhancedVideo(id, FourCCAVC, pts, dts, std::move(payload), key);
    }
    case FrameKind::H265AVCC:
      return EnhancedVideo(videoID(t), FourCCHEVC, pts, dts, std::move(payload), key);
    case FrameKind::AV1:
      return EnhancedVideo(videoID(t), FourCCAV1, pts, pts, std::move(payload), key);
    case FrameKind::VP9: {
      // Replaces the key argument. It has to be computed before the payload is moved in the next
      // statement.
      const bool k = pelkora::vp9::IsRandomAccess(payload);
      return EnhancedVideo(videoID(t), FourCCVP9, pts, pts, std::move(payload), k);
    }
    case FrameKind::Opus:
      return EnhancedAudio(audioID(t), FourCCOpus, pts, std::move(payload));
    case FrameKind::FLAC:
      return EnhancedAudio(audioID(t), FourCCFLAC, pts, std::move(payload));
    case FrameKind::AC3:
      return EnhancedAudio(audioID(t), FourCCAC3, pts, std::move(payload));
    case FrameKind::MPEG4Audio: {
      const uint8_t id = audioID(t);
      if (id == 0) {
        Audio a;
        a.ChunkStreamID = AudioChunkStreamID;
        a.DTS = pts;
        a.MessageStreamID = messageStream1;
        a.Codec = CodecMPEG4Audio;
        // The same constants as in the configuration message; the actual format is in AACConfig.
        a.Rate = AudioRate44100;
        a.Depth = AudioDepth16;
        a.IsStereo = true;
        a.AACType = AudioAACTypeAU;
        a.AU = std::move(payload);
        return Message(std::move(a));
      }
      return EnhancedAudio(id, FourCCMP4A, pts, std::move(payload));
    }
    case FrameKind::MPEG1Audio: {
      pelkora::mpeg1audio::FrameHeader h;
      if (auto ok = h.Unmarshal(payload); !ok) return common::Fail(ok.error());
      // The header can also describe MPEG-2 or layers 1 and 2, which are refused whatever the
      // track id.
      if (h.MPEG2 || h.Layer != 3) return common::Fail("RTMP only supports MPEG-1 layer 3 audio");
      const uint8_t id = audioID(t);
      if (id != 0) {
        return EnhancedAudio(id, FourCCMP3, pts, std::move(payload));
      }
      uint8_t code = 0;
      // Only the classic message needs a rate code. A 48000 Hz frame therefore fails on the first
      // audio track but passes on a later one, which has returned above with the enhanced form.
      if (!ClassicRate(h.SampleRate, code)) return common::Fail(common::Sprintf("unsupported sample rate: %v", h.SampleRate));
      Audio a;
      a.ChunkStreamID = AudioChunkStreamID;
      a.DTS = pts;
      a.MessageStreamID = messageStream1;
      a.Codec = CodecMPEG1Audio;
      a.Rate = code;
      a.Depth = AudioDepth16;
      // Anything but single channel counts as stereo, joint stereo and dual channel included.
      a.IsStereo = h.ChannelMode != pelkora::mpeg1audio::ChannelMode::SingleChannel;
      a.AU = std::move(payload);
      return Message(std::move(a));
    }
    case FrameKind::G711: {
      const auto* g = std::get_if<codecs::G711>(&t->Codec);
      // The law and the channel count come from the track's codec, so a track of another kind
      // cannot be written as G711.
      if (g == nullptr) return common::Fail("track is not G711");
      Audio a;
      a.ChunkStreamID = AudioChunkStreamID;
      a.DTS = pts;
      a.MessageStreamID = messageStream1;
      a.Codec = g->MULaw ? CodecPCMU : CodecPCMA;
      // A constant: the classic header has no code for G711's usual 8000 Hz, and the codec id
      // already identifies the format.
      a.Rate = AudioRate5512;
      a.Depth = AudioDepth16;
      a.IsStereo = g->ChannelCount == 2;
      a.AU = std::move(payload);
      return Message(std::move(a));
    }
    case FrameKind::LPCM: {
      const auto* l = std::get_if<codecs::LPCM>(&t->Codec);
      if (l == nullptr) return common::Fail("track is not LPCM");
      // 16-bit samples go least significant byte first on the wire, in a
      // copy: the caller's buffer stays as it is. 8-bit samples go as they
      // are.
      if (l->BitDepth != 8) {
        common::Bytes b(payload.begin(), payload.end());
        // Swaps the bytes of each sample: 0x12 0x34 becomes 0x34 0x12. The bound i + 1 < size
        // leaves an odd last byte in place and handles an empty buffer.
        for (size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
        payload = common::SharedBytes(std::move(b));
      }
      uint8_t code = 0;
      // A rate without a code falls back to the 5512 one instead of failing; writeTracks has
      // refused such tracks before any frame is written.
      if (!ClassicRate(l->SampleRate, code) || code == AudioRate5512) code = AudioRate5512;
      Audio a;
      a.ChunkStreamID = AudioChunkStreamID;
      a.DTS = pts;
      a.MessageStreamID = messageStream1;
      a.Codec = CodecLPCM;
      a.Rate = code;
      a.Depth = l->BitDepth == 8 ? AudioDepth8 : AudioDepth16;
      a.IsStereo = l->ChannelCount == 2;
      a.AU = std::move(payload);
      return Message(std::move(a));
    }
  }
  // Reached only with a value outside the enumeration, as each case above returns.
  return common::Fail("unknown frame kind");
}

// Hands an already prepared record straight to the connection, whatever Deferred says. No track id
// is worked out here, so the record has to carry the right one already. It is shared and const, so
// several writers can queue the same one.
common::Status marvoth::Writer::Queue(std::shared_ptr<const rawmessage::Prepared> p) {
  return Conn->Queue(std::move(p));
}

}  // namespace marvoth
