#include "internal/protocols/webrtc/from_stream.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "internal/formatlabel/formatlabel.hpp"
#include "internal/protocols/webrtc/from_stream_tracks.hpp"
#include "internal/protocols/webrtc/peer_connection.hpp"
#include "internal/protocols/webrtc/random.hpp"
#include "internal/stream/reader.hpp"
#include "internal/unit/unit.hpp"
#include "medialib/codecs/g711/g711.hpp"
#include "medialib/codecs/opus/packet_duration.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g722.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/klv.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/rtpav1/encoder.hpp"
#include "rtsplib/format/rtph264/encoder.hpp"
#include "rtsplib/format/rtph265/encoder.hpp"
#include "rtsplib/format/rtplpcm/encoder.hpp"
#include "rtsplib/format/rtpvp8/encoder.hpp"
#include "rtsplib/format/rtpvp9/encoder.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"

namespace velm::protocols::webrtc {

namespace fromstream {

namespace {

namespace fmt = rivelka::format;
namespace desc = rivelka::description;
using rivelka::rtp::Packet;

constexpr uint32_t kVideoClockRate = 90000;
constexpr uint8_t kH264NALTypeSEI = 6;
constexpr uint64_t kSEITypeUserDataUnregistered = 5;

// Reads the bytes of a NAL unit after its header, without the
// emulation-prevention bytes (a 0x03 after two or more zeros).
class RBSPReader {
 public:
  explicit RBSPReader(common::ByteView nalu) : data_(nalu), pos_(1) {}

  std::optional<uint8_t> Next() {
    while (pos_ < data_.size()) {
      const uint8_t b = data_[pos_++];
      if (b == 0x03 && zeros_ >= 2) {
        zeros_ = 0;
        continue;
      }
      zeros_ = b == 0 ? zeros_ + 1 : 0;
      return b;
    }
    return std::nullopt;
  }

 private:
  common::ByteView data_;
  size_t pos_;
  int zeros_ = 0;
};

// An SEI message's type or size: bytes summed up to the first that is not
// 0xFF.
std::optional<uint64_t> ReadSEIValue(RBSPReader& r) {
  uint64_t v = 0;
  for (;;) {
    const auto b = r.Next();
    if (!b) return std::nullopt;
    v += *b;
    if (*b != 0xFF) return v;
  }
}

// The unit's NAL units without the drone maker's SEI messages; the unit's
// own list when it has none.
const std::vector<common::SharedBytes>& WithoutDroneSEI(const std::vector<common::SharedBytes>& nalus,
                                                        std::vector<common::SharedBytes>& scratch) {
  const auto is_drone_sei = [](const common::SharedBytes& n) {
    return !n.empty() && (n[0] & 0x1F) == kH264NALTypeSEI && h264SEIHasUserDataUnregisteredUUID(n, kDroneSEIUUID);
  };
  if (std::none_of(nalus.begin(), nalus.end(), is_drone_sei)) return nalus;
  scratch.clear();
  for (const auto& n : nalus) {
    if (!is_drone_sei(n)) scratch.push_back(n);
  }
  return scratch;
}

// Packetises a unit's payload at kPayloadMaxSize: no packets when there is
// nothing to send, an error when the payload does not packetise.
using EncodeFunc = std::function<common::Result<std::vector<Packet>>(const unit::Unit&)>;

// The packets of one format's units, made once for all the readers of the
// format: the first reader to come to a unit packetises it, the others take
// the same packets (whose payloads they share) and give them their own
// sequence numbers. The packets of the last units stay, for readers that
// come to them later; a reader further behind packetises the unit again.
// Sequence numbers and timestamps are the packetiser's own (timestamps 0).
class SharedPacketiser {
 public:
  SharedPacketiser(std::shared_ptr<const fmt::Format> format, EncodeFunc encode)
      : format_(std::move(format)), encode_(std::move(encode)) {}

  // The packets of `u`, which carries RTP packets; null when the unit does
  // not packetise.
  std::shared_ptr<const std::vector<Packet>> Packets(const unit::Unit& u) {
    // Readers share the unit itself; its first packet and PTS tell a unit
    // that a later one replaced at the same address.
    const Key key{&u, u.PTS, u.RTPPackets.front().SequenceNumber, u.RTPPackets.front().Timestamp};
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e.key == key) return e.packets;
    }
    auto pkts = encode_(u);
    std::shared_ptr<const std::vector<Packet>> out;
    if (pkts) out = std::make_shared<const std::vector<Packet>>(std::move(*pkts));
    entries_[next_] = {key, out};
    next_ = (next_ + 1) % entries_.size();
    return out;
  }

 private:
  struct Key {
    const unit::Unit* unit = nullptr;
    int64_t pts = 0;
    uint16_t sequence_number = 0;
    uint32_t timestamp = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Entry {
    Key key;
    std::shared_ptr<const std::vector<Packet>> packets;
  };

  // Held so that no other format takes its address while the packetiser
  // is known by it.
  std::shared_ptr<const fmt::Format> format_;
  std::mutex mutex_;
  EncodeFunc encode_;
  std::array<Entry, 16> entries_{};
  size_t next_ = 0;
};

// The shared packetiser of a format of a stream's description, made with
// `make` for its first reader; it lives while a reader's callback holds it.
common::Result<std::shared_ptr<SharedPacketiser>> SharedPacketiserOf(
    const std::shared_ptr<fmt::Format>& format, const std::function<common::Result<EncodeFunc>()>& make) {
  static std::mutex mutex;
  static std::unordered_map<const fmt::Format*, std::weak_ptr<SharedPacketiser>> all;
  std::lock_guard lock(mutex);
  std::erase_if(all, [](const auto& e) { return e.second.expired(); });
  if (auto it = all.find(format.get()); it != all.end()) {
    if (auto p = it->second.lock()) return p;
  }
  auto encode = make();
  if (!encode) return common::Fail(std::move(encode.error()));
  auto p = std::make_shared<SharedPacketiser>(format, std::move(*encode));
  all[format.get()] = p;
  return p;
}

// The callback of a video track: the packets of the format's shared
// packetiser, numbered from `first_sequence_number` on, each with the
// stream's timestamp of the unit; `bframes_error` is the message that ends
// an H.264 or H.265 reader whose PTS goes back, empty for the others.
stream::OnDataFunc VideoCallback(WritePacketFunc write, std::string bframes_error,
                                 std::shared_ptr<SharedPacketiser> packetiser, uint16_t first_sequence_number) {
  return [write = std::move(write), bframes_error = std::move(bframes_error), packetiser = std::move(packetiser),
          sequence_number = first_sequence_number, first_seen = false, prev_pts = int64_t{0},
          batch = std::vector<Packet>()](const unit::Unit& u, const stream::UnitInfo&) mutable -> common::Status {
    if (u.NilPayload()) return common::Ok();
    if (!bframes_error.empty()) {
      if (first_seen && u.PTS < prev_pts) return common::Fail(bframes_error);
      first_seen = true;
      prev_pts = u.PTS;
    }
    // Without the stream's packets there is no timestamp to keep.
    if (u.RTPPackets.empty()) return common::Ok();
    const auto pkts = packetiser->Packets(u);
    if (pkts == nullptr) return common::Ok();
    const uint32_t base = u.RTPPackets.front().Timestamp;
    // The packets of one instant (a whole unit, as packetisers stamp them)
    // leave in one write; `batch` keeps its room from unit to unit.
    batch.clear();
    for (size_t i = 0; i < pkts->size(); ++i) {
      const Packet& src = (*pkts)[i];
      Packet& p = batch.emplace_back(src);  // the header; the payload stays shared
      p.SequenceNumber = sequence_number++;
      p.Timestamp = src.Timestamp + base;
      if (i + 1 == pkts->size() || (*pkts)[i + 1].Timestamp != src.Timestamp) {
        write(batch, u.NTP + ticksToDuration(src.Timestamp, kVideoClockRate));
        batch.clear();
      }
    }
    return common::Ok();
  };
}

// Whether the readers of a format share its packetiser: when its packets are
// a function of the unit alone, so that a reader that fell behind the kept
// units and packetises one again sends what the others sent. VP9 numbers
// its pictures in the packetiser: each reader keeps its own, so that its
// picture IDs run on without a jump.
enum class Sharing : uint8_t { Shared, PerReader };

// The MakeCallback of a video choice whose packetiser `make` creates.
std::function<common::Result<stream::OnDataFunc>(WritePacketFunc)> VideoTrack(
    std::shared_ptr<fmt::Format> format, std::string bframes_error, Sharing sharing,
    std::function<common::Result<EncodeFunc>()> make) {
  return [format = std::move(format), bframes_error = std::move(bframes_error), sharing,
          make = std::move(make)](WritePacketFunc write) -> common::Result<stream::OnDataFunc> {
    common::Result<std::shared_ptr<SharedPacketiser>> packetiser;
    if (sharing == Sharing::Shared) {
      packetiser = SharedPacketiserOf(format, make);
    } else if (auto encode = make()) {
      packetiser = std::make_shared<SharedPacketiser>(format, std::move(*encode));
    } else {
      packetiser = common::Fail(std::move(encode.error()));
    }
    if (!packetiser) return common::Fail(std::move(packetiser.error()));
    auto first = randUint16();
    if (!first) return common::Fail(std::move(first.error()));
    return VideoCallback(std::move(write), bframes_error, std::move(*packetiser), *first);
  };
}

// The running RTP timestamp of a re-stamped or re-packetised audio track.
class RunningTimestamp {
 public:
  explicit RunningTimestamp(int32_t tolerance) : tolerance_(tolerance) {}

  // Follows the stream's timestamp of a unit's first packet, anchored again
  // on it when the two drift apart beyond the tolerance; returns the unit's
  // base.
  uint32_t Anchor(uint32_t first) {
    const auto diff = static_cast<int32_t>(running_ - first);
    if (!started_ || diff > tolerance_ || diff < -tolerance_) {
      running_ = first;
      started_ = true;
    }
    return running_;
  }
  [[nodiscard]] uint32_t Get() const { return running_; }
  void Advance(uint32_t ticks) { running_ += ticks; }

 private:
  int32_t tolerance_;
  bool started_ = false;
  uint32_t running_ = 0;
};

// The stream's own packets sent again, each stamped with the running
// timestamp and advancing it by its duration.
template <typename Duration>
stream::OnDataFunc RestampCallback(WritePacketFunc write, int clock_rate, int32_t tolerance, Duration duration) {
  return [write = std::move(write), clock_rate, duration, ts = RunningTimestamp(tolerance)](
             const unit::Unit& u, const stream::UnitInfo&) mutable -> common::Status {
    if (u.RTPPackets.empty()) return common::Ok();
    const uint32_t base = ts.Anchor(u.RTPPackets.front().Timestamp);
    for (const auto& src : u.RTPPackets) {
      Packet p = src;  // the header; the payload stays shared
      p.Timestamp = ts.Get();
      write({&p, 1}, u.NTP + ticksToDuration(ts.Get() - base, clock_rate));
      ts.Advance(duration(src));
    }
    return common::Ok();
  };
}

// 16-bit samples packetised again: `samples` gives the unit's samples as
// big-endian 16-bit linear (nothing: skipped).
template <typename Samples>
stream::OnDataFunc L16Callback(WritePacketFunc write, std::unique_ptr<fmt::rtplpcm::Encoder> enc, int sample_rate,
                               int channels, Samples samples) {
  return [write = std::move(write), enc = std::shared_ptr<fmt::rtplpcm::Encoder>(std::move(enc)), sample_rate, channels,
          samples, ts = RunningTimestamp(sample_rate / 2)](const unit::Unit& u,
                                                           const stream::UnitInfo&) mutable -> common::Status {
    if (u.NilPayload()) return common::Ok();
    std::optional<common::SharedBytes> pcm = samples(u);
    if (!pcm) return common::Ok();
    auto pkts = enc->Encode(*pcm);
    if (!pkts) return common::Ok();
    if (u.RTPPackets.empty()) return common::Ok();
    const uint32_t base = ts.Anchor(u.RTPPackets.front().Timestamp);
    for (auto& p : *pkts) {
      p.Timestamp = ts.Get();
      write({&p, 1}, u.NTP + ticksToDuration(ts.Get() - base, sample_rate));
      ts.Advance(static_cast<uint32_t>(p.Payload.size() / 2 / static_cast<size_t>(channels)));
    }
    return common::Ok();
  };
}

// The stream's G.722 packets as they are.
stream::OnDataFunc G722Callback(WritePacketFunc write) {
  return [write = std::move(write)](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    if (u.RTPPackets.empty()) return common::Ok();
    const uint32_t first = u.RTPPackets.front().Timestamp;
    for (const auto& src : u.RTPPackets) {
      Packet p = src;
      write({&p, 1}, u.NTP + ticksToDuration(static_cast<uint32_t>(src.Timestamp - first), 8000));
    }
    return common::Ok();
  };
}

template <typename Encoder>
common::Result<std::unique_ptr<Encoder>> InitEncoder(std::unique_ptr<Encoder> enc) {
  enc->PayloadMaxSize = kPayloadMaxSize;
  COMMON_RETURN_IF_ERROR(enc->Init());
  return enc;
}

template <typename F>
std::optional<Choice> Find(const desc::Session& d, std::shared_ptr<F>& f) {
  auto m = d.FindFormat(f);
  if (m == nullptr) return std::nullopt;
  Choice c;
  c.Media = std::move(m);
  c.Format = f;
  return c;
}

std::optional<Choice> ChooseAV1(const desc::Session& d) {
  std::shared_ptr<fmt::AV1> f;
  auto c = Find(d, f);
  if (!c) return c;
  c->Caps = {"video/AV1", kVideoClockRate, 0, "", {}};
  c->MakeCallback = VideoTrack(c->Format, "", Sharing::Shared, []() -> common::Result<EncodeFunc> {
    auto enc = std::make_unique<fmt::rtpav1::Encoder>();
    enc->PayloadType = 105;
    auto e = InitEncoder(std::move(enc));
    if (!e) return common::Fail(std::move(e.error()));
    return EncodeFunc([e = std::shared_ptr<fmt::rtpav1::Encoder>(std::move(*e))](const unit::Unit& u) {
      const auto* tu = unit::PayloadList<unit::PayloadAV1>(u);
      if (tu == nullptr) return common::Result<std::vector<Packet>>(std::vector<Packet>{});
      return e->Encode(*tu);
    });
  });
  return c;
}

std::optional<Choice> ChooseVP9(const desc::Session& d) {
  std::shared_ptr<fmt::VP9> f;
  auto c = Find(d, f);
  if (!c) return c;
  c->Caps = {"video/VP9", kVideoClockRate, 0, "profile-id=0", {}};
  c->MakeCallback = VideoTrack(c->Format, "", Sharing::PerReader, []() -> common::Result<EncodeFunc> {
    auto enc = std::make_unique<fmt::rtpvp9::Encoder>();
    enc->PayloadType = 96;
    enc->InitialPictureID = 8445;
    auto e = InitEncoder(std::move(enc));
    if (!e) return common::Fail(std::move(e.error()));
    return EncodeFunc([e = std::shared_ptr<fmt::rtpvp9::Encoder>(std::move(*e))](const unit::Unit& u) {
      const auto* frame = unit::PayloadBytes<unit::PayloadVP9>(u);
      if (frame == nullptr) return common::Result<std::vector<Packet>>(std::vector<Packet>{});
      return e->Encode(*frame);
    });
  });
  return c;
}

std::optional<Choice> ChooseVP8(const desc::Session& d) {
  std::shared_ptr<fmt::VP8> f;
  auto c = Find(d, f);
  if (!c) return c;
  c->Caps = {"video/VP8", kVideoClockRate, 0, "", {}};
  c->MakeCallback = VideoTrack(c->Format, "", Sharing::Shared, []() -> common::Result<EncodeFunc> {
    auto enc = std::make_unique<fmt::rtpvp8::Encoder>();
    enc->PayloadType = 96;
    auto e = InitEncoder(std::move(enc));
    if (!e) return common::Fail(std::move(e.error()));
    return EncodeFunc([e = std::shared_ptr<fmt::rtpvp8::Encoder>(std::move(*e))](const unit::Unit& u) {
      const auto* frame = unit::PayloadBytes<unit::PayloadVP8>(u);
      if (frame == nullptr) return common::Result<std::vector<Packet>>(std::vector<Packet>{});
      return e->Encode(*frame);
    });
  });
  return c;
}

std::optional<Choice> ChooseH265(const desc::Session& d) {
  std::shared_ptr<fmt::H265> f;
  auto c = Find(d, f);
  if (!c) return c;
  c->Caps = {"video/H265", kVideoClockRate, 0, "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST", {}};
  c->MakeCallback = VideoTrack(
      c->Format, "WebRTC doesn't support H265 streams with B-frames", Sharing::Shared,
      []() -> common::Result<EncodeFunc> {
        auto enc = std::make_unique<fmt::rtph265::Encoder>();
        enc->PayloadType = 96;
        auto e = InitEncoder(std::move(enc));
        if (!e) return common::Fail(std::move(e.error()));
        return EncodeFunc([e = std::shared_ptr<fmt::rtph265::Encoder>(std::move(*e))](const unit::Unit& u) {
          const auto* au = unit::PayloadList<unit::PayloadH265>(u);
          if (au == nullptr) {
            return common::Result<std::vector<Packet>>(std::vector<Packet>{});
          }
          return e->Encode(*au);
        });
      });
  return c;
}

std::optional<Choice> ChooseH264(const desc::Session& d) {
  std::shared_ptr<fmt::H264> f;
  auto c = Find(d, f);
  if (!c) return c;
  c->Caps = {
      "video/H264", kVideoClockRate, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
  c->MakeCallback = VideoTrack(
      c->Format, "WebRTC doesn't support H264 streams with B-frames", Sharing::Shared,
      []() -> common::Result<EncodeFunc> {
        auto enc = std::make_unique<fmt::rtph264::Encoder>();
        enc->PayloadType = 96;
        enc->PacketizationMode = 1;
        auto e = InitEncoder(std::move(enc));
        if (!e) return common::Fail(std::move(e.error()));
        return EncodeFunc([e = std::shared_ptr<fmt::rtph264::Encoder>(std::move(*e)),
                           scratch = std::vector<common::SharedBytes>()](const unit::Unit& u) mutable {
          const auto* au = unit::PayloadList<unit::PayloadH264>(u);
          if (au == nullptr) {
            return common::Result<std::vector<Packet>>(std::vector<Packet>{});
          }
          const auto& kept = WithoutDroneSEI(*au, scratch);
          if (kept.empty()) return common::Result<std::vector<Packet>>(std::vector<Packet>{});
          return e->Encode(kept);
        });
      });
  return c;
}

common::Result<std::optional<Choice>> ChooseOpus(const desc::Session& d) {
  std::shared_ptr<fmt::Opus> f;
  auto c = Find(d, f);
  if (!c) return c;
  const int channels = f->ChannelCount;
  if (channels < 1 || channels > 8) return common::Fail(common::Sprintf("unsupported channel count: %d", channels));
  if (channels <= 2) {
    std::string fmtp = "minptime=10;useinbandfec=1";
    if (channels == 2) fmtp += ";stereo=1;sprop-stereo=1";
    c->Caps = {"audio/opus", 48000, 2, std::move(fmtp), {}};
  } else {
    c->Caps = {"audio/multiopus", 48000, static_cast<uint16_t>(channels), multichannelOpusSDP(channels), {}};
  }
  c->MakeCallback = [](WritePacketFunc write) -> common::Result<stream::OnDataFunc> {
    return RestampCallback(std::move(write), 48000, 24000, [](const Packet& p) {
      return static_cast<uint32_t>(pelkora::opus::PacketDuration2(p.Payload));
    });
  };
  return c;
}

common::Result<std::optional<Choice>> ChooseG722(const desc::Session& d) {
  std::shared_ptr<fmt::G722> f;
  auto c = Find(d, f);
  if (!c) return c;
  c->Caps = {"audio/G722", 8000, 0, "", {}};
  c->MakeCallback = [](WritePacketFunc write) -> common::Result<stream::OnDataFunc> {
    return G722Callback(std::move(write));
  };
  return c;
}

common::Status CheckRateAndChannels(int sample_rate, int channels) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 && sample_rate != 48000) {
    return common::Fail(common::Sprintf("unsupported clock rate: %d", sample_rate));
  }
  if (channels != 1 && channels != 2) return common::Fail(common::Sprintf("unsupported channel count: %d", channels));
  return common::Ok();
}

common::Result<std::unique_ptr<fmt::rtplpcm::Encoder>> L16Encoder(int channels) {
  auto enc = std::make_unique<fmt::rtplpcm::Encoder>();
  enc->PayloadType = 96;
  enc->BitDepth = 16;
  enc->ChannelCount = channels;
  return InitEncoder(std::move(enc));
}

Choice L16Choice(Choice c, int sample_rate, int channels) {
  c.Caps = {"audio/L16", static_cast<uint32_t>(sample_rate), static_cast<uint16_t>(channels), "", {}};
  return c;
}

common::Result<std::optional<Choice>> ChooseG711(const desc::Session& d) {
  std::shared_ptr<fmt::G711> f;
  auto c = Find(d, f);
  if (!c) return c;
  const int rate = f->SampleRate;
  const int channels = f->ChannelCount;
  COMMON_RETURN_IF_ERROR(CheckRateAndChannels(rate, channels));
  if (rate == 8000) {
    c->Caps = {
        f->MULaw ? "audio/PCMU" : "audio/PCMA", 8000, static_cast<uint16_t>(channels == 1 ? 0 : channels), "", {}};
    c->MakeCallback = [channels](WritePacketFunc write) -> common::Result<stream::OnDataFunc> {
      return RestampCallback(std::move(write), 8000, 4000, [channels](const Packet& p) {
        return static_cast<uint32_t>(p.Payload.size() / static_cast<size_t>(channels));
      });
    };
    return c;
  }
  auto l16 = L16Choice(std::move(*c), rate, channels);
  l16.MakeCallback = [rate, channels, mulaw = f->MULaw](WritePacketFunc write) -> common::Result<stream::OnDataFunc> {
    auto enc = L16Encoder(channels);
    if (!enc) return common::Fail(std::move(enc.error()));
    return L16Callback(std::move(write), std::move(*enc), rate, channels,
                       [mulaw](const unit::Unit& u) -> std::optional<common::SharedBytes> {
                         const auto* codes = unit::PayloadBytes<unit::PayloadG711>(u);
                         if (codes == nullptr) return std::nullopt;
                         const auto& table = mulaw ? pelkora::g711::MulawDecodeTable : pelkora::g711::AlawDecodeTable;
                         common::Bytes out(2 * codes->size());
                         for (size_t i = 0; i < codes->size(); ++i) {
                           const auto v = static_cast<uint16_t>(table[(*codes)[i]]);
                           out[2 * i] = static_cast<uint8_t>(v >> 8);
                           out[2 * i + 1] = static_cast<uint8_t>(v);
                         }
                         return common::SharedBytes(std::move(out));
                       });
  };
  return std::optional<Choice>(std::move(l16));
}

common::Result<std::optional<Choice>> ChooseLPCM(const desc::Session& d) {
  std::shared_ptr<fmt::LPCM> f;
  auto c = Find(d, f);
  if (!c) return c;
  if (f->BitDepth != 16) return common::Fail(common::Sprintf("unsupported LPCM bit depth: %d", f->BitDepth));
  const int rate = f->SampleRate;
  const int channels = f->ChannelCount;
  COMMON_RETURN_IF_ERROR(CheckRateAndChannels(rate, channels));
  auto l16 = L16Choice(std::move(*c), rate, channels);
  l16.MakeCallback = [rate, channels](WritePacketFunc write) -> common::Result<stream::OnDataFunc> {
    auto enc = L16Encoder(channels);
    if (!enc) return common::Fail(std::move(enc.error()));
    return L16Callback(std::move(write), std::move(*enc), rate, channels,
                       [](const unit::Unit& u) -> std::optional<common::SharedBytes> {
                         const auto* samples = unit::PayloadBytes<unit::PayloadLPCM>(u);
                         if (samples == nullptr) return std::nullopt;
                         return *samples;
                       });
  };
  return std::optional<Choice>(std::move(l16));
}

}  // namespace

std::optional<Choice> chooseVideo(const desc::Session& d) {
  for (auto choose : {ChooseAV1, ChooseVP9, ChooseVP8, ChooseH265, ChooseH264}) {
    if (auto c = choose(d)) return c;
  }
  return std::nullopt;
}

common::Result<std::optional<Choice>> chooseAudio(const desc::Session& d) {
  for (auto choose : {ChooseOpus, ChooseG722, ChooseG711, ChooseLPCM}) {
    auto c = choose(d);
    if (!c || *c) return c;
  }
  return std::optional<Choice>();
}

bool h264SEIHasUserDataUnregisteredUUID(common::ByteView nalu, const std::array<uint8_t, 16>& uuid) {
  RBSPReader r(nalu);
  for (;;) {
    const auto type = ReadSEIValue(r);
    if (!type) return false;
    auto size = ReadSEIValue(r);
    if (!size) return false;
    if (*type == kSEITypeUserDataUnregistered && *size >= 16) {
      bool equal = true;
      for (const uint8_t want : uuid) {
        const auto b = r.Next();
        if (!b) return false;
        equal = equal && *b == want;
      }
      if (equal) return true;
      *size -= 16;
    }
    for (uint64_t i = 0; i < *size; ++i) {
      if (!r.Next()) return false;
    }
  }
}

std::chrono::nanoseconds ticksToDuration(int64_t ticks, int64_t clock_rate) {
  return std::chrono::seconds(ticks / clock_rate) +
         std::chrono::nanoseconds((ticks % clock_rate) * 1'000'000'000 / clock_rate);
}

}  // namespace fromstream

const std::string& multichannelOpusSDP(int channels) {
  static const std::map<int, std::string> table = {
      {3, "channel_mapping=0,2,1;num_streams=2;coupled_streams=1"},
      {4, "channel_mapping=0,1,2,3;num_streams=2;coupled_streams=2"},
      {5, "channel_mapping=0,4,1,2,3;num_streams=3;coupled_streams=2"},
      {6, "channel_mapping=0,4,1,2,3,5;num_streams=4;coupled_streams=2"},
      {7, "channel_mapping=0,4,1,2,3,5,6;num_streams=4;coupled_streams=4"},
      {8, "channel_mapping=0,6,1,4,5,2,3,7;num_streams=5;coupled_streams=4"},
  };
  static const std::string none;
  const auto it = table.find(channels);
  return it != table.end() ? it->second : none;
}

common::Status FromStream(const rivelka::description::Session& desc, stream::Reader& reader,
                          std::vector<std::shared_ptr<OutboundTrack>>& tracks,
                          std::vector<std::shared_ptr<OutboundDataChannel>>& channels) {
  bool any = false;
  const auto add_track = [&](fromstream::Choice& c) -> common::Status {
    auto track = std::make_shared<OutboundTrack>();
    track->Caps = c.Caps;
    auto cb = c.MakeCallback(
        [weak = std::weak_ptr<OutboundTrack>(track)](std::span<rivelka::rtp::Packet> pkts, rivelka::ntp::Time ntp) {
          if (auto t = weak.lock()) (void)t->WriteRTPWithNTP(pkts, ntp);
        });
    if (!cb) return common::Fail(std::move(cb.error()));
    reader.OnData(c.Media, c.Format, std::move(*cb));
    tracks.push_back(std::move(track));
    any = true;
    return common::Ok();
  };

  if (auto video = fromstream::chooseVideo(desc)) COMMON_RETURN_IF_ERROR(add_track(*video));
  auto audio = fromstream::chooseAudio(desc);
  if (!audio) return common::Fail(std::move(audio.error()));
  if (*audio) COMMON_RETURN_IF_ERROR(add_track(**audio));

  std::shared_ptr<rivelka::format::KLV> klv;
  if (auto media = desc.FindFormat(klv)) {
    auto channel = std::make_shared<OutboundDataChannel>();
    channel->Label = "KLV";
    reader.OnData(media, klv, [weak = std::weak_ptr<OutboundDataChannel>(channel)](const unit::Unit& u) {
      const auto* bytes = unit::PayloadBytes<unit::PayloadKLV>(u);
      if (bytes == nullptr) return common::Ok();
      if (auto ch = weak.lock()) ch->Write(*bytes);
      return common::Ok();
    });
    channels.push_back(std::move(channel));
    any = true;
  }

  if (!any) return common::Fail(errNoSupportedCodecsFrom);

  if (reader.Parent != nullptr) {
    const auto used = reader.Formats();
    int pos = 0;
    for (const auto& m : desc.Medias) {
      for (const auto& f : m->Formats) {
        ++pos;
        if (std::find(used.begin(), used.end(), f) == used.end()) {
          reader.Parent->Log(logger::Level::Warn, "skipping track %d (%s)", pos, formatlabel::FormatToLabel(*f));
        }
      }
    }
  }
  return common::Ok();
}

common::Status FromStream(const rivelka::description::Session& desc, stream::Reader& reader, PeerConnection& pc) {
  return FromStream(desc, reader, pc.OutboundTracks, pc.OutboundDataChannels);
}

}  // namespace velm::protocols::webrtc
