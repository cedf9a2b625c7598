// The recorded kinds of the fMP4 format: which formats become tracks, their
// initial sample-entry parameters, and how each kind's units become samples.
#include <algorithm>
#include <array>

#include "common/overloaded.hpp"
#include "internal/recorder/format_fmp4.hpp"
#include "medialib/codecs/ac3/sync_info.hpp"
#include "medialib/codecs/g711/g711.hpp"
#include "medialib/codecs/jpeg/markers.hpp"
#include "medialib/codecs/mpeg1audio/frame_header.hpp"
#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"
#include "medialib/codecs/opus/packet_duration.hpp"
#include "medialib/codecs/vp9/header.hpp"
#include "rtsplib/format/visit.hpp"

namespace velm::recorder {

namespace rf = rivelka::format;
namespace mc = pelkora::mp4::codecs;
using common::Bytes;
using common::ByteView;

namespace {

// Parameters used in the init until the stream supplies its own.
const Bytes kH264DefaultSPS = {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27, 0xe5, 0x84, 0x00, 0x00,
                               0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20};
const Bytes kH264DefaultPPS = {0x08, 0x06, 0x07, 0x08};
const Bytes kH265DefaultVPS = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00,
                               0xb0, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x7b, 0x18, 0xb0, 0x24};
const Bytes kH265DefaultSPS = {0x42, 0x01, 0x01, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0xb0, 0x00, 0x00,
                               0x03, 0x00, 0x00, 0x03, 0x00, 0x7b, 0xa0, 0x07, 0x82, 0x00, 0x88, 0x7d,
                               0xb6, 0x71, 0x8b, 0x92, 0x44, 0x80, 0x53, 0x88, 0x88, 0x92, 0xcf, 0x24,
                               0xa6, 0x92, 0x72, 0xc9, 0x12, 0x49, 0x22, 0xdc, 0x91, 0xaa, 0x48, 0xfc,
                               0xa2, 0x23, 0xff, 0x00, 0x01, 0x00, 0x01, 0x6a, 0x02, 0x02, 0x02, 0x01};
const Bytes kH265DefaultPPS = {0x44, 0x01, 0xc0, 0x25, 0x2f, 0x05, 0x32, 0x40};
const Bytes kAV1DefaultSequenceHeader = {0x08, 0x00, 0x00, 0x00, 0x42, 0xa7, 0xbf, 0xe4, 0x60, 0x0d, 0x00, 0x40};
Bytes MPEG4VideoDefaultConfig() {
  Bytes b = {0x00, 0x00, 0x01, 0xb0, 0x01, 0x00, 0x00, 0x01, 0xb5, 0x89, 0x13, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
             0x01, 0x20, 0x00, 0xc4, 0x8d, 0x88, 0x00, 0xf5, 0x3c, 0x04, 0x87, 0x14, 0x63, 0x00, 0x00, 0x01, 0xb2};
  const std::string_view tag = "Lavc58.134.100";
  b.insert(b.end(), tag.begin(), tag.end());
  return b;
}
const Bytes kMPEG1VideoDefaultConfig = {0x00, 0x00, 0x01, 0xb3, 0x78, 0x04, 0x38, 0x35, 0xff, 0xff, 0xe0,
                                        0x18, 0x00, 0x00, 0x01, 0xb5, 0x14, 0x4a, 0x00, 0x01, 0x00, 0x00};

// Makes an owned copy. Parameter sets kept on a track must outlive the unit they were found in, so
// they can't stay views.
Bytes ToBytes(ByteView v) { return Bytes(v.begin(), v.end()); }
// The four-iterator form compares lengths as well, so a shorter buffer that is a prefix of the
// other counts as different.
bool Same(const Bytes& a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The position of the start code 00 00 01 `code` at or after `from`, or npos.
size_t FindStartCode(ByteView frame, uint8_t code, size_t from = 0) {
  const std::array<uint8_t, 4> sc = {0, 0, 1, code};
  // Forming an iterator beyond the end would be undefined, so a start past the frame is answered
  // here. `from` equal to the size is allowed and finds nothing.
  if (from > frame.size()) return std::string::npos;
  auto it = std::search(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.end(), sc.begin(), sc.end());
  // The position counts from the start of the frame, not from `from`: a search from 4 that matches
  // at byte 47 returns 47, which callers can use directly as a prefix length.
  return it == frame.end() ? std::string::npos : static_cast<size_t>(it - frame.begin());
}

// The views borrow from the shared buffers, so `list` has to stay alive until the sample has been
// filled from them.
std::vector<ByteView> Views(const std::vector<common::SharedBytes>& list) {
  std::vector<ByteView> v;
  v.reserve(list.size());
  for (const auto& b : list) v.push_back(b.View());
  return v;
}

// The format at the same position in the stream's current outgoing
// description.
std::shared_ptr<rf::Format> OutFormat(FormatFMP4& f, size_t media_pos, size_t format_pos) {
  // Works on its own reference to the description. The format returned is shared, so it stays
  // valid after that reference is gone.
  auto desc = f.ri.stream->OutDescCopy();
  // Both indices are checked before use, the media first, since the format index has a meaning
  // only within an existing media. A position that isn't there gives null.
  if (desc == nullptr || media_pos >= desc->Medias.size() || format_pos >= desc->Medias[media_pos]->Formats.size()) {
    return nullptr;
  }
  return desc->Medias[media_pos]->Formats[format_pos];
}

// An offset in ticks as an offset of absolute time.
std::chrono::system_clock::duration TickOffset(int64_t ticks, int64_t rate) {
  // At 48000 ticks per second, 960 ticks become 20 ms. The cast brings the result to the system
  // clock's own resolution, so it can be added to a unit's NTP time.
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(TicksToDuration(ticks, rate));
}

// The defaults suit audio and still images: every sample is a sync sample and is presented at its
// decode time. Video callers pass `non_sync` as the negation of the random-access flag.
FormatFMP4Sample Sample(common::SharedBytes payload, int64_t dts, TimePoint ntp, bool non_sync = false,
                        int32_t pts_offset = 0) {
  FormatFMP4Sample s;
  s.sample.Payload = std::move(payload);
  s.sample.IsNonSyncSample = non_sync;
  s.sample.PTSOffset = pts_offset;
  s.dts = dts;
  s.ntp = ntp;
  return s;
}

void LogChanged(FormatFMP4& f) { f.ri.Log(logger::Level::Debug, "codec parameters have changed"); }

// An H.264 or H.265 sample at the decode time the stream worked out, from
// the recording's first random-access unit on; `fill` puts the access unit
// into it. A unit that could not be timed ends the recording with the
// reason.
template <typename Fill>
common::Status WriteTimed(FormatFMP4Track& t, const unit::Unit& u, const stream::UnitInfo& info, Fill&& fill) {
  // The error is tested before the missing decode time, because the two mean different things: an
  // error is returned to the caller, while a unit merely without a decode time is skipped as a
  // success.
  if (info.DTSError != nullptr) return common::Fail(*info.DTSError);
  if (!info.DTS) return common::Ok();
  // The payload starts empty and is set by `fill`. The sample is positioned by decode time, and
  // presentation time survives only as an offset.
  FormatFMP4Sample s = Sample({}, *info.DTS, u.NTP, !info.RandomAccess);
  // With PTS 12000 and DTS 9000 at 90 kHz the offset is 3000 ticks, so the picture is shown a
  // thirtieth of a second after its decode time. If filling fails, nothing is written.
  if (auto st = fill(s, static_cast<int32_t>(u.PTS - *info.DTS)); !st) return st;
  return t.Write(std::move(s));
}

stream::OnDataFunc H264Callback(FormatFMP4& f, size_t mp, size_t fp) {
  mc::H264 c{kH264DefaultSPS, kH264DefaultPPS};
  if (auto out = rf::As<rf::H264>(OutFormat(f, mp, fp)); out != nullptr) {
    auto [sps, pps] = out->SafeParams();
    // The stream's sets replace the defaults only as a pair, so an SPS from the stream is never
    // combined with the default PPS.
    if (sps && pps) c = mc::H264{ToBytes(*sps), ToBytes(*pps)};
  }
  // The callback keeps this reference, so the track has to stay at the same address for as long as
  // units can arrive.
  FormatFMP4Track& t = f.AddTrack(90000, c);
  return [&f, &t](const unit::Unit& u, const stream::UnitInfo& info) -> common::Status {
    const auto* p = std::get_if<unit::PayloadH264>(&u.Payload);
    // A unit with a different payload kind, or with no payload, is passed over without error, and
    // the recording goes on. The other callbacks here do the same.
    if (p == nullptr || p->Nil()) return common::Ok();
    // The codec is edited in place on the track. The variant holds H264 because AddTrack was given
    // one above; std::get would throw for another alternative.
    auto& codec = std::get<mc::H264>(t.codec);
    bool changed = false;
    for (const auto& n : *p->Value) {
      if (n.empty()) continue;
      // The low five bits of the first byte are the NAL unit type: 0x67 & 0x1F is 7, an SPS, and
      // 0x68 & 0x1F is 8, a PPS. Empty units are skipped above because they have no such byte.
      switch (n[0] & 0x1F) {
        case 7:
          if (!Same(codec.SPS, n)) {
            codec.SPS = ToBytes(n);
            changed = true;
          }
          break;
        case 8:
          if (!Same(codec.PPS, n)) {
            codec.PPS = ToBytes(n);
            changed = true;
          }
          break;
        default:
          break;
      }
    }
    // Logged once per access unit, even if both sets changed. Parameter sets are picked up before
    // the timing check, so they count even when the unit itself is then skipped for lack of a
    // decode time.
    if (changed) LogChanged(f);
    return WriteTimed(t, u, info, [&](FormatFMP4Sample& s, int32_t pts_offset) {
      return s.sample.FillH264(pts_offset, Views(*p->Value));
    });
  };
}

stream::OnDataFunc H265Callback(FormatFMP4& f, size_t mp, size_t fp) {
  mc::H265 c{kH265DefaultVPS, kH265DefaultSPS, kH265DefaultPPS};
  if (auto out = rf::As<rf::H265>(OutFormat(f, mp, fp)); out != nullptr) {
    auto [vps, sps, pps] = out->SafeParams();
    // All three sets must be known before the defaults are dropped, so that sets from the two
    // sources are not mixed.
    if (vps && sps && pps) c = mc::H265{ToBytes(*vps), ToBytes(*sps), ToBytes(*pps)};
  }
  FormatFMP4Track& t = f.AddTrack(90000, c);
  return [&f, &t](const unit::Unit& u, const stream::UnitInfo& info) -> common::Status {
    const auto* p = std::get_if<unit::PayloadH265>(&u.Payload);
    if (p == nullptr || p->Nil()) return common::Ok();
    auto& codec = std::get<mc::H265>(t.codec);
    bool changed = false;
    for (const auto& n : *p->Value) {
      if (n.empty()) continue;
      Bytes* slot = nullptr;
      // H.265 keeps the NAL unit type in the six bits below the top bit of the first byte: 0x42 >>
      // 1 is 33, an SPS. Types 32 and 34 are the VPS and PPS.
      switch ((n[0] >> 1) & 0x3F) {
        case 32:
          slot = &codec.VPS;
          break;
        case 33:
          slot = &codec.SPS;
          break;
        case 34:
          slot = &codec.PPS;
          break;
        default:
          break;
      }
      // The slot stays null for NAL units that are not parameter sets. Those are left alone here
      // and reach the file through FillH265, which gets the whole list.
      if (slot != nullptr && !Same(*slot, n)) {
        *slot = ToBytes(n);
        changed = true;
      }
    }
    if (changed) LogChanged(f);
    return WriteTimed(t, u, info, [&](FormatFMP4Sample& s, int32_t pts_offset) {
      return s.sample.FillH265(pts_offset, Views(*p->Value));
    });
  };
}

stream::OnDataFunc AV1Callback(FormatFMP4& f) {
  FormatFMP4Track& t = f.AddTrack(90000, mc::AV1{kAV1DefaultSequenceHeader});
  // The flag is shared so that it outlives this function and copies of the callback see the same
  // state.
  auto started = std::make_shared<bool>(false);
  return [&f, &t, started](const unit::Unit& u, const stream::UnitInfo& info) -> common::Status {
    const auto* p = std::get_if<unit::PayloadAV1>(&u.Payload);
    if (p == nullptr || p->Nil()) return common::Ok();
    auto& codec = std::get<mc::AV1>(t.codec);
    const bool random_access = info.RandomAccess;
    for (const auto& obu : *p->Value) {
      // Bits 3 to 6 of the first byte hold the OBU type, and 1 is a sequence header: 0x0A >> 3 &
      // 0x0F is 1. The empty test has to come first, as it protects the read of that byte.
      if (obu.empty() || ((obu[0] >> 3) & 0x0F) != 1) continue;
      if (!Same(codec.SequenceHeader, obu)) {
        codec.SequenceHeader = ToBytes(obu);
        LogChanged(f);
      }
    }
    // Units before the first random-access one are dropped, since they can't be decoded alone. The
    // header scan above runs first, so a sequence header in a dropped unit is still kept.
    if (!*started) {
      if (!random_access) return common::Ok();
      *started = true;
    }
    // Presentation time doubles as decode time, and the offset stays zero.
    FormatFMP4Sample s = Sample({}, u.PTS, u.NTP, !random_access);
    if (auto st = s.sample.FillAV1(Views(*p->Value)); !st) return st;
    return t.Write(std::move(s));
  };
}

stream::OnDataFunc VP9Callback(FormatFMP4& f) {
  // These values only stand until the first random-access unit, whose header replaces those that
  // differ.
  FormatFMP4Track& t = f.AddTrack(90000, mc::VP9{1280, 720, 1, 8, 1, false});
  auto started = std::make_shared<bool>(false);
  return [&f, &t, started](const unit::Unit& u, const stream::UnitInfo& info) -> common::Status {
    const auto* p = std::get_if<unit::PayloadVP9>(&u.Payload);
    if (p == nullptr || p->Nil()) return common::Ok();
    pelkora::vp9::Header h;
    // Every frame's header is parsed, also for frames that are later dropped, so an unreadable one
    // returns an error even before recording has started.
    if (auto st = h.Unmarshal(*p->Value); !st) return st;
    const bool random_access = info.RandomAccess;
    if (random_access) {
      auto& codec = std::get<mc::VP9>(t.codec);
      // The new parameters are built on a copy and compared as a whole, so the track is touched
      // and the change logged only when something really differs.
      mc::VP9 next = codec;
      next.Width = h.Width();
      next.Height = h.Height();
      next.Profile = h.Profile;
      // The colour configuration is optional in the parsed header. Without it, bit depth and
      // colour range keep the values already on the track.
      next.BitDepth = h.ColorConfig ? h.ColorConfig->BitDepth : codec.BitDepth;
      next.ChromaSubsampling = h.ChromaSubsampling();
      next.ColorRange = h.ColorConfig ? h.ColorConfig->ColorRange : codec.ColorRange;
      if (!(next == codec)) {
        codec = next;
        LogChanged(f);
      }
    }
    if (!*started) {
      if (!random_access) return common::Ok();
      *started = true;
    }
    return t.Write(Sample(*p->Value, u.PTS, u.NTP, !random_access));
  };
}

// MPEG-4 Visual (configuration up to the VOP start code b3... the group of
// VOP) and MPEG-1/2 video (sequence header up to the group of pictures).
template <typename Codec, typename Payload>
stream::OnDataFunc MPEGVideoCallback(FormatFMP4& f, Bytes initial, uint8_t begin_code, uint8_t ra_code,
                                     const char* bframes_error) {
  // `Codec` selects the sample entry and must have a `Config` member. `Payload` must be the
  // matching unit kind, because units of another kind are ignored.
  FormatFMP4Track& t = f.AddTrack(90000, Codec{std::move(initial)});
  struct State {
    bool started = false;
    int64_t lastPTS = 0;
  };
  // Only a pointer to the error text is captured below, so `bframes_error` must outlive the
  // callback; a string literal does.
  auto st = std::make_shared<State>();
  return [&f, &t, st, begin_code, ra_code, bframes_error](const unit::Unit& u,
                                                          const stream::UnitInfo& info) -> common::Status {
    const auto* p = std::get_if<Payload>(&u.Payload);
    if (p == nullptr || p->Nil()) return common::Ok();
    const ByteView frame = *p->Value;
    const bool random_access = info.RandomAccess;
    // A configuration is looked for only at the very start of a frame. The size test guards the
    // four byte reads.
    if (frame.size() >= 4 && frame[0] == 0 && frame[1] == 0 && frame[2] == 1 && frame[3] == begin_code) {
      // The search starts after the opening start code. If the second code is at byte 47, the
      // configuration is bytes 0 to 46. If it is absent the end is unknown, and the track keeps
      // the configuration it has.
      const size_t end = FindStartCode(frame, ra_code, 4);
      if (end != std::string::npos) {
        auto& codec = std::get<Codec>(t.codec);
        if (!Same(codec.Config, frame.first(end))) {
          codec.Config = ToBytes(frame.first(end));
          LogChanged(f);
        }
      }
    }
    if (!st->started) {
      if (!random_access) return common::Ok();
      st->started = true;
    } else if (u.PTS < st->lastPTS) {
      // Decode times are taken from the PTS here, so frames have to arrive in presentation order.
      // The sequence 3000, 9000, 6000 fails at the third frame; two equal timestamps are accepted.
      return common::Fail(bframes_error);
    }
    // Set only for recorded frames, so timestamps of the units dropped before the start play no
    // part in the order check.
    st->lastPTS = u.PTS;
    return t.Write(Sample(*p->Value, u.PTS, u.NTP, !random_access));
  };
}

stream::OnDataFunc MJPEGCallback(FormatFMP4& f) {
  FormatFMP4Track& t = f.AddTrack(90000, mc::MJPEG{800, 600});
  auto parsed = std::make_shared<bool>(false);
  return [&f, &t, parsed](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    const auto* p = std::get_if<unit::PayloadMJPEG>(&u.Payload);
    if (p == nullptr || p->Nil()) return common::Ok();
    // The flag is set before the attempt, so only the first image is examined, whether or not its
    // size can be read. Later changes of size don't alter the track.
    if (!*parsed) {
      *parsed = true;
      // Without a readable size the placeholder stays: players take the
      // size from the images themselves.
      if (auto size = JPEGExtractSize(*p->Value); size) {
        auto& codec = std::get<mc::MJPEG>(t.codec);
        codec.Width = size->first;
        codec.Height = size->second;
        LogChanged(f);
      }
    }
    // Each image is complete in itself, so all samples keep the default of being sync samples and
    // there is no wait for a random-access unit.
    return t.Write(Sample(*p->Value, u.PTS, u.NTP));
  };
}

stream::OnDataFunc OpusCallback(FormatFMP4& f, const rf::Opus& format) {
  // The track's time scale is 48 kHz, so timestamps and packet durations are added up without
  // conversion.
  FormatFMP4Track& t = f.AddTrack(48000, mc::Opus{format.ChannelCount});
  return [&t](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    const auto* p = std::get_if<unit::PayloadOpus>(&u.Payload);
    if (p == nullptr || p->Nil()) return common::Ok();
    int64_t offset = 0;
    for (const auto& pkt : *p->Value) {
      // Each packet becomes its own sample. Three packets of 960 ticks get offsets 0, 960 and
      // 1920, and NTP moves along by 20 ms each. If a write fails, the packets before it have
      // already been written.
      if (auto st = t.Write(Sample(pkt, u.PTS + offset, u.NTP + TickOffset(offset, 48000))); !st) return st;
      offset += pelkora::opus::PacketDuration2(pkt);
    }
    return common::Ok();
  };
}

stream::OnDataFunc MPEG4AudioCallback(FormatFMP4& f, const pelkora::mpeg4audio::AudioSpecificConfig& config) {
  // The caller has checked that the rate is above zero. It serves as time scale and as divisor for
  // NTP offsets.
  const int rate = config.SampleRate;
  FormatFMP4Track& t = f.AddTrack(static_cast<uint32_t>(rate), mc::MPEG4Audio{config});
  return [&t, rate](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    const auto* p = std::get_if<unit::PayloadMPEG4Audio>(&u.Payload);
    if (p == nullptr || p->Nil()) return common::Ok();
    for (size_t i = 0; i < p->Value->size(); ++i) {
      // An access unit is counted as 1024 samples, and one tick is one sample. At 48000 Hz the
      // third unit starts 2048 ticks, about 42.7 ms, after the first.
      const int64_t offset = 1024 * static_cast<int64_t>(i);
      if (auto st = t.Write(Sample((*p->Value)[i], u.PTS + offset, u.NTP + TickOffset(offset, rate))); !st) return st;
    }
    return common::Ok();
  };
}

stream::OnDataFunc LATMCallback(FormatFMP4& f, const rf::MPEG4AudioLATM& format,
                                const pelkora::mpeg4audio::AudioSpecificConfig& config) {
  FormatFMP4Track& t = f.AddTrack(static_cast<uint32_t>(config.SampleRate), mc::MPEG4Audio{config});
  // The shared pointer is captured so that the configuration outlives the format object; each unit
  // needs it for parsing, as it does not arrive in-band.
  auto smc = format.StreamMuxConfig;
  return [&t, smc](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    const auto* p = std::get_if<unit::PayloadMPEG4AudioLATM>(&u.Payload);
    if (p == nullptr || p->Nil()) return common::Ok();
    pelkora::mpeg4audio::AudioMuxElement ame;
    ame.StreamMuxConfig = smc;
    if (auto st = ame.Unmarshal(*p->Value); !st) return st;
    // The three tests go from the outermost list inwards, and each makes the next index valid.
    if (ame.Payloads.empty() || ame.Payloads[0].empty() || ame.Payloads[0][0].empty()) {
      return common::Fail("audio mux element holds no payload of layer 0 of program 0");
    }
    // One sample is written per unit, from the first payload only. It can be moved out because
    // `ame` is local to this call.
    return t.Write(Sample(common::SharedBytes(std::move(ame.Payloads[0][0][0])), u.PTS, u.NTP));
  };
}

stream::OnDataFunc MPEG1AudioCallback(FormatFMP4& f) {
  FormatFMP4Track& t = f.AddTrack(90000, mc::MPEG1Audio{32000, 2});
  auto parsed = std::make_shared<bool>(false);
  return [&f, &t, parsed](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    const auto* p = std::get_if<unit::PayloadMPEG1Audio>(&u.Payload);
    if (p == nullptr || p->Nil()) return common::Ok();
    int64_t offset = 0;
    for (const auto& frame : *p->Value) {
      // The header is parsed for every frame because it gives the frame's duration, while the
      // track's parameters are taken from the first frame alone.
      pelkora::mpeg1audio::FrameHeader h;
      if (auto st = h.Unmarshal(frame); !st) return st;
      if (!*parsed) {
        *parsed = true;
        auto& codec = std::get<mc::MPEG1Audio>(t.codec);
        codec.SampleRate = h.SampleRate;
        codec.ChannelCount = h.ChannelMode == pelkora::mpeg1audio::ChannelMode::SingleChannel ? 1 : 2;
        LogChanged(f);
      }
      if (auto st = t.Write(Sample(frame, u.PTS + offset, u.NTP + TickOffset(offset, 90000))); !st) return st;
      // Converts the frame's length to 90 kHz ticks: 1152 samples at 48000 Hz are 2160 ticks. At
      // 44100 Hz the division gives 2351, rounded down.
      offset += static_cast<int64_t>(h.SampleCount()) * 90000 / h.SampleRate;
    }
    return common::Ok();
  };
}

// Channels of each AC-3 audio coding mode (ATSC A/52), without the LFE.
constexpr std::array<int, 8> kAC3Channels = {2, 1, 2, 3, 3, 4, 4, 5};

stream::OnDataFunc AC3Callback(FormatFMP4& f, const rf::AC3& format) {
  // The time scale and the offsets keep using the rate of the format, even after the codec's
  // SampleRate has been read from the first frame.
  const int rate = format.SampleRate;
  FormatFMP4Track& t =
      f.AddTrack(static_cast<uint32_t>(rate), mc::AC3{rate, format.ChannelCount, 0, 8, 0, 7, true, 7});
  auto parsed = std::make_shared<bool>(false);
  return [&f, &t, parsed, rate](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    const auto* p = std::get_if<unit::PayloadAC3>(&u.Payload);
    if (p == nullptr || p->Nil()) return common::Ok();
    for (size_t i = 0; i < p->Value->size(); ++i) {
      const auto& frame = (*p->Value)[i];
      pelkora::ac3::SyncInfo si;
      if (auto st = si.Unmarshal(frame); !st) return common::Fail(common::Errorf("invalid AC-3 frame: %w", st.error()));
      pelkora::ac3::BSI bsi;
      // The BSI is read from the sixth byte on, after the sync information. Taking a subspan
      // beyond the end would be undefined, so the length is checked first.
      if (frame.size() < 5) return common::Fail("invalid AC-3 frame: not enough bits");
      if (auto st = bsi.Unmarshal(ByteView(frame).subspan(5)); !st) {
        return common::Fail(common::Errorf("invalid AC-3 frame: %w", st.error()));
      }
      if (!*parsed) {
        *parsed = true;
        auto& codec = std::get<mc::AC3>(t.codec);
        codec.SampleRate = si.Fscod == 0 ? 48000 : si.Fscod == 1 ? 44100 : 32000;
        // The mask keeps the index within the table of eight. Mode 7 with the LFE channel gives 5
        // + 1, so 6 channels.
        codec.ChannelCount = kAC3Channels[bsi.Acmod & 7] + (bsi.LfeOn ? 1 : 0);
        codec.Fscod = si.Fscod;
        codec.Bsid = bsi.Bsid;
        codec.Bsmod = bsi.Bsmod;
        codec.Acmod = bsi.Acmod;
        codec.LfeOn = bsi.LfeOn;
        // Two consecutive frame size codes share one bit rate, so 30 and 31 both give 15.
        codec.BitRateCode = si.Frmsizecod / 2;
        LogChanged(f);
      }
      // An AC-3 frame carries 1536 samples, so at 48000 Hz consecutive frames are 32 ms apart.
      const int64_t offset = 1536 * static_cast<int64_t>(i);
      if (auto st = t.Write(Sample(frame, u.PTS + offset, u.NTP + TickOffset(offset, rate))); !st) return st;
    }
    return common::Ok();
  };
}

stream::OnDataFunc G711Callback(FormatFMP4& f, const rf::G711& format) {
  // G.711 is stored decoded, as 16-bit PCM, so 160 input bytes become 320 bytes. The track runs at
  // the format's sample rate, and PTS needs no conversion.
  FormatFMP4Track& t = f.AddTrack(static_cast<uint32_t>(format.SampleRate),
                                  mc::LPCM{false, 16, format.SampleRate, format.ChannelCount});
  const bool mulaw = format.MULaw;
  return [&t, mulaw](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    const auto* p = std::get_if<unit::PayloadG711>(&u.Payload);
    if (p == nullptr || p->Nil()) return common::Ok();
    Bytes samples;
    if (mulaw) {
      pelkora::g711::Mulaw m;
      m.Unmarshal(*p->Value);
      samples = std::move(m);
    } else {
      pelkora::g711::Alaw a;
      a.Unmarshal(*p->Value);
      samples = std::move(a);
    }
    return t.Write(Sample(common::SharedBytes(std::move(samples)), u.PTS, u.NTP));
  };
}

stream::OnDataFunc LPCMCallback(FormatFMP4& f, const rf::LPCM& format) {
  FormatFMP4Track& t = f.AddTrack(static_cast<uint32_t>(format.SampleRate),
                                  mc::LPCM{false, format.BitDepth, format.SampleRate, format.ChannelCount});
  return [&t](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    const auto* p = std::get_if<unit::PayloadLPCM>(&u.Payload);
    if (p == nullptr || p->Nil()) return common::Ok();
    // The payload is stored unchanged as one sample, so its layout has to be the one the track
    // declares.
    return t.Write(Sample(*p->Value, u.PTS, u.NTP));
  };
}

}  // namespace

// `mp` and `fp` are the positions of the media and the format, used to find the same format in the
// outgoing description. The helpers add the track themselves, so a null result leaves no track
// behind.
stream::OnDataFunc NewFMP4TrackCallback(FormatFMP4& f, size_t mp, size_t fp,
                                        const std::shared_ptr<rf::Format>& format) {
  // A null callback: the format is not recorded.
  return rf::Visit(
      *format,
      common::Overloaded{
          [&f](const rf::AV1&) { return AV1Callback(f); }, [&f](const rf::VP9&) { return VP9Callback(f); },
          [&f, mp, fp](const rf::H265&) { return H265Callback(f, mp, fp); },
          [&f, mp, fp](const rf::H264&) { return H264Callback(f, mp, fp); },
          [&f, mp, fp](const rf::MPEG4Video&) {
            Bytes config = MPEG4VideoDefaultConfig();
            if (auto out = rf::As<rf::MPEG4Video>(OutFormat(f, mp, fp)); out != nullptr) {
              // An empty configuration counts as unknown, and the default is kept until a frame
              // brings its own.
              if (auto c = out->SafeParams(); c && !c->empty()) config = ToBytes(*c);
            }
            return MPEGVideoCallback<mc::MPEG4Video, unit::PayloadMPEG4Video>(
                f, std::move(config), 0xB0, 0xB3, "MPEG-4 Video streams with B-frames are not supported (yet)");
          },
          [&f](const rf::MPEG1Video&) {
            return MPEGVideoCallback<mc::MPEG1Video, unit::PayloadMPEG1Video>(
                f, kMPEG1VideoDefaultConfig, 0xB3, 0xB8,
                "MPEG-1/2 Video streams with B-frames are not supported (yet)");
          },
          [&f](const rf::MJPEG&) { return MJPEGCallback(f); }, [&f](const rf::Opus& o) { return OpusCallback(f, o); },
          [&f](const rf::MPEG4Audio& a) -> stream::OnDataFunc {
            // Without a configuration there is no clock rate: not recorded.
            if (a.Config == nullptr || a.Config->SampleRate <= 0) return nullptr;
            return MPEG4AudioCallback(f, *a.Config);
          },
          [&f](const rf::MPEG4AudioLATM& l) -> stream::OnDataFunc {
            // In-band configuration, or no configuration for layer 0 of program
            // 0: not recorded.
            if (l.CPresent || l.StreamMuxConfig == nullptr || l.StreamMuxConfig->Programs.empty() ||
                l.StreamMuxConfig->Programs[0].Layers.empty() ||
                !l.StreamMuxConfig->Programs[0].Layers[0].AudioSpecificConfig ||
                l.StreamMuxConfig->Programs[0].Layers[0].AudioSpecificConfig->SampleRate <= 0) {
              return nullptr;
            }
            return LATMCallback(f, l, *l.StreamMuxConfig->Programs[0].Layers[0].AudioSpecificConfig);
          },
          [&f](const rf::MPEG1Audio&) { return MPEG1AudioCallback(f); },
          [&f](const rf::AC3& c) -> stream::OnDataFunc {
            // The rate becomes the track's time scale and a divisor for time offsets, so a format
            // without a positive rate is turned away before a track is added.
            if (c.SampleRate <= 0) return nullptr;
            return AC3Callback(f, c);
          },
          [&f](const rf::G711& g) -> stream::OnDataFunc {
            if (g.SampleRate <= 0) return nullptr;
            return G711Callback(f, g);
          },
          [&f](const rf::LPCM& l) -> stream::OnDataFunc {
            if (l.SampleRate <= 0) return nullptr;
            return LPCMCallback(f, l);
          },
          [](const rf::Format&) -> stream::OnDataFunc { return nullptr; }});
}

// Walks the marker segments up to the start of frame and reads the size there, without decoding
// the image. `i` stands on the first byte of a marker, and its code is the byte after it.
common::Result<std::pair<int, int>> JPEGExtractSize(ByteView image) {
  size_t i = 2;  // the start-of-image marker
  auto length = [&]() -> common::Result<size_t> {
    if (i + 4 > image.size()) return common::Fail("not enough bytes");
    // The length is big-endian and includes its own two bytes but not the marker. Bytes 00 11 mean
    // 17: 15 bytes of content, with the next marker at i + 19.
    return (size_t{image[i + 2]} << 8) | image[i + 3];
  };
  while (i + 2 <= image.size()) {
    const uint8_t code = image[i + 1];
    switch (code) {
      case 0xC0: {
        auto l = length();
        if (!l) return common::Fail(l.error());
        // A length below 2 would make `*l - 2` wrap around to a huge size, and one reaching past
        // the image would make the subspan invalid.
        if (*l < 2 || i + 2 + *l > image.size()) return common::Fail("not enough bytes");
        pelkora::jpeg::StartOfFrame1 sof;
        if (auto st = sof.Unmarshal(image.subspan(i + 4, *l - 2)); !st) return common::Fail(st.error());
        return std::pair<int, int>{sof.Width, sof.Height};
      }
      case 0xC4:
      case 0xDB:
      case 0xDD:
      case 0xE0:
      case 0xE1:
      case 0xE2:
      case 0xFE: {
        auto l = length();
        if (!l) return common::Fail(l.error());
        // A length that leads past the end simply stops the loop, and the result is the error
        // after it.
        i += 2 + *l;
        break;
      }
      default:
        i += 2;
        break;
    }
  }
  return common::Fail("image size not found");
}

}  // namespace velm::recorder
