// Audio and MPEG-TS over RTP on loopback UDP, for tests against real peers
// (ffmpeg, GStreamer).
//
// CODEC is one of: aac (mpeg4-generic), latm (MP4A-LATM), opus, g722, l16
// (48 kHz stereo), pcmu (8 kHz mono), mp2, ac3, mpegts.
//
//   rtp_audio sdp CODEC IN PORT
//     Prints an SDP for a stream of IN sent to 127.0.0.1:PORT, its media
//     lines written by the format records (rtpmap and fmtp).
//
//   rtp_audio send CODEC IN PORT [max=N] [per=N]
//     Reads IN (aac and latm: ADTS; opus: Ogg; g722, l16, pcmu: raw; mp2,
//     ac3: elementary stream; mpegts: TS), packetises it with the codec's
//     encoder (PayloadMaxSize N; per=N frames, or N ms of samples, per Encode
//     call) and sends the packets, at four times real time, to
//     127.0.0.1:PORT. Prints
//     one JSON object: the packets and Encode calls.
//
//   rtp_audio receive CODEC PORT OUT SECONDS [widths=S,I,D] [drop=K]
//     Receives RTP on 127.0.0.1:PORT (and drains RTCP on PORT+1) through an
//     RTP receiver and the codec's decoder (aac: with the AU-header widths
//     S,I,D); with drop, every K-th packet that the receiver passes on is
//     dropped before the decoder, as if lost. Prints "ready" once listening;
//     ends after SECONDS, 1 s after the last packet, or 200 ms after it once
//     stdin has ended (the caller closes it when the sender is done). Writes
//     what the decoder gives to OUT: g722, l16, pcmu and mpegts as one byte
//     stream, the others as frames, each a 4-byte big-endian length and the
//     frame.
//     Then prints one JSON object: the packets and frames, the packets lost
//     and dropped, and the decode errors by message.
//
//   rtp_audio latm-aus CONFIG IN OUT
//     Reads the LATM frames (AudioMuxElements) that `receive latm` wrote, with
//     the StreamMuxConfig CONFIG (hexadecimal, as in the SDP), and writes
//     their access units in the same framing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "common/runtime.hpp"
#include "medialib/codecs/ac3/sync_info.hpp"
#include "medialib/codecs/mpeg1audio/frame_header.hpp"
#include "medialib/codecs/mpeg4audio/adts.hpp"
#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"
#include "rtp_tool.hpp"
#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g722.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mpeg1_audio.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/mpegts.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/rtpac3/decoder.hpp"
#include "rtsplib/format/rtpac3/encoder.hpp"
#include "rtsplib/format/rtpfragmented/decoder.hpp"
#include "rtsplib/format/rtpfragmented/encoder.hpp"
#include "rtsplib/format/rtplpcm/decoder.hpp"
#include "rtsplib/format/rtplpcm/encoder.hpp"
#include "rtsplib/format/rtpmpeg1audio/decoder.hpp"
#include "rtsplib/format/rtpmpeg1audio/encoder.hpp"
#include "rtsplib/format/rtpmpeg4audio/decoder.hpp"
#include "rtsplib/format/rtpmpeg4audio/encoder.hpp"
#include "rtsplib/format/rtpmpegts/decoder.hpp"
#include "rtsplib/format/rtpmpegts/encoder.hpp"
#include "rtsplib/format/rtpsimpleaudio/decoder.hpp"
#include "rtsplib/format/rtpsimpleaudio/encoder.hpp"

namespace e2e_tools::rtp_audio {

namespace {

using namespace std::chrono_literals;
using namespace rivelka;
using Frames = std::vector<common::SharedBytes>;
namespace m4a = pelkora::mpeg4audio;
using e2e::Die;
using e2e::ReadFile;

template <typename T>
T Must(common::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().String());
  return std::move(*r);
}

void Must(const common::Status& st, const char* what) {
  if (!st) Die(std::string(what) + ": " + st.error().String());
}

// Frames written with a 4-byte big-endian length before each.
void WriteFramed(std::ofstream& out, common::ByteView frame) {
  const uint8_t len[4] = {static_cast<uint8_t>(frame.size() >> 24), static_cast<uint8_t>(frame.size() >> 16),
                          static_cast<uint8_t>(frame.size() >> 8), static_cast<uint8_t>(frame.size())};
  out.write(reinterpret_cast<const char*>(len), 4);
  out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
}

Frames ReadFramed(const common::SharedBytes& data) {
  Frames out;
  for (size_t pos = 0; pos + 4 <= data.size();) {
    const size_t len = (size_t{data[pos]} << 24) | (size_t{data[pos + 1]} << 16) | (size_t{data[pos + 2]} << 8) |
                       size_t{data[pos + 3]};
    if (len > data.size() - pos - 4) Die("truncated frame");
    out.push_back(data.Slice(pos + 4, len));
    pos += 4 + len;
  }
  return out;
}

// ---- sources ----

struct ADTSStream {
  Frames aus;
  m4a::AudioSpecificConfig config;
};

ADTSStream ReadADTS(const std::string& path) {
  const auto data = ReadFile(path);
  ADTSStream s;
  for (size_t pos = 0; pos + 7 <= data.size();) {
    const size_t len = ((size_t{data[pos + 3]} & 3) << 11) | (size_t{data[pos + 4]} << 3) | (data[pos + 5] >> 5);
    if (len < 8 || len > data.size() - pos) Die("bad ADTS frame");
    m4a::ADTSPackets pkts;
    Must(pkts.Unmarshal(data.View().subspan(pos, len)), "ADTS");
    if (s.aus.empty()) {
      s.config.Type = pkts[0].Type;
      s.config.SampleRate = pkts[0].SampleRate;
      s.config.ChannelConfig = pkts[0].ChannelConfig;
      s.config.ChannelCount = pkts[0].ChannelCount;
    }
    s.aus.push_back(data.Sub(pkts[0].AU));
    pos += len;
  }
  return s;
}

std::shared_ptr<const m4a::StreamMuxConfig> LATMConfig(const m4a::AudioSpecificConfig& asc) {
  auto smc = std::make_shared<m4a::StreamMuxConfig>();
  m4a::StreamMuxConfigLayer layer;
  layer.AudioSpecificConfig = asc;
  layer.LatmBufferFullness = 255;
  smc->Programs.push_back({{layer}});
  return smc;
}

// The packets of an Ogg Opus stream, without the two header packets.
Frames ReadOggOpus(const std::string& path) {
  const auto data = ReadFile(path);
  Frames packets;
  common::Bytes partial;
  for (size_t pos = 0; pos + 27 <= data.size();) {
    if (data[pos] != 'O' || data[pos + 1] != 'g' || data[pos + 2] != 'g' || data[pos + 3] != 'S') Die("bad Ogg page");
    const size_t segments = data[pos + 26];
    size_t body = pos + 27 + segments;
    if (body > data.size()) Die("truncated Ogg page");
    for (size_t i = 0; i < segments; ++i) {
      const size_t len = data[pos + 27 + i];
      if (body + len > data.size()) Die("truncated Ogg segment");
      partial.insert(partial.end(), data.begin() + body, data.begin() + body + len);
      body += len;
      if (len < 255) packets.emplace_back(std::exchange(partial, {}));
    }
    pos = body;
  }
  if (packets.size() < 2) Die("no Opus packets");
  packets.erase(packets.begin(), packets.begin() + 2);  // OpusHead, OpusTags
  return packets;
}

// Duration of an Opus packet in 48 kHz samples (RFC 6716 section 3.1).
uint32_t OpusDuration(const common::SharedBytes& p) {
  if (p.empty()) return 0;
  const int config = p[0] >> 3;
  static constexpr uint32_t kSilk[] = {480, 960, 1920, 2880};
  static constexpr uint32_t kHybrid[] = {480, 960};
  static constexpr uint32_t kCelt[] = {120, 240, 480, 960};
  const uint32_t frame = config < 12 ? kSilk[config % 4] : config < 16 ? kHybrid[config % 2] : kCelt[config % 4];
  const int code = p[0] & 3;
  const uint32_t frames = code == 0 ? 1 : code < 3 ? 2 : (p.size() > 1 ? p[1] & 0x3F : 0);
  return frame * frames;
}

template <typename Length>
Frames SplitFrames(const common::SharedBytes& data, Length length) {
  Frames frames;
  for (size_t pos = 0; pos < data.size();) {
    const size_t len = length(data.View().subspan(pos));
    if (len == 0 || len > data.size() - pos) break;  // a truncated last frame
    frames.push_back(data.Slice(pos, len));
    pos += len;
  }
  return frames;
}

Frames ReadMP2(const std::string& path) {
  return SplitFrames(ReadFile(path), [](common::ByteView b) -> size_t {
    pelkora::mpeg1audio::FrameHeader h;
    Must(h.Unmarshal(b), "MPEG audio frame");
    return static_cast<size_t>(h.FrameLen());
  });
}

Frames ReadAC3(const std::string& path) {
  return SplitFrames(ReadFile(path), [](common::ByteView b) -> size_t {
    pelkora::ac3::SyncInfo si;
    Must(si.Unmarshal(b), "AC-3 frame");
    return static_cast<size_t>(si.FrameSize());
  });
}

// ---- sdp ----

int SDP(const std::string& codec, const std::string& in, int port) {
  std::unique_ptr<format::Format> f;
  if (codec == "aac") {
    auto m = std::make_unique<format::MPEG4Audio>();
    m->PayloadTyp = 96;
    m->Config = std::make_shared<m4a::AudioSpecificConfig>(ReadADTS(in).config);
    m->SizeLength = 13;
    m->IndexLength = 3;
    m->IndexDeltaLength = 3;
    f = std::move(m);
  } else if (codec == "latm") {
    auto m = std::make_unique<format::MPEG4AudioLATM>();
    m->PayloadTyp = 96;
    m->ProfileLevelID = 30;
    m->StreamMuxConfig = LATMConfig(ReadADTS(in).config);
    f = std::move(m);
  } else if (codec == "opus") {
    auto m = std::make_unique<format::Opus>();
    m->PayloadTyp = 96;
    m->ChannelCount = 2;
    f = std::move(m);
  } else if (codec == "g722") {
    f = std::make_unique<format::G722>();
  } else if (codec == "l16") {
    auto m = std::make_unique<format::LPCM>();
    m->PayloadTyp = 96;
    m->BitDepth = 16;
    m->SampleRate = 48000;
    m->ChannelCount = 2;
    f = std::move(m);
  } else if (codec == "pcmu") {
    auto m = std::make_unique<format::G711>();
    m->MULaw = true;
    m->SampleRate = 8000;
    m->ChannelCount = 1;
    f = std::move(m);
  } else if (codec == "mp2") {
    f = std::make_unique<format::MPEG1Audio>();
  } else if (codec == "ac3") {
    const auto frames = ReadAC3(in);
    if (frames.empty()) Die("no AC-3 frames");
    pelkora::ac3::SyncInfo si;
    Must(si.Unmarshal(frames[0]), "AC-3");
    pelkora::ac3::BSI bsi;
    Must(bsi.Unmarshal(frames[0].View().subspan(5)), "AC-3");
    auto m = std::make_unique<format::AC3>();
    m->PayloadTyp = 96;
    m->SampleRate = si.SampleRate();
    m->ChannelCount = bsi.ChannelCount();
    f = std::move(m);
  } else if (codec == "mpegts") {
    f = std::make_unique<format::MPEGTS>();
  } else {
    Die("unknown codec " + codec);
  }

  std::string sdp = common::Sprintf(
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio %d RTP/AVP %d\r\n", port,
      f->PayloadType());
  if (const auto rtpmap = f->RTPMap(); !rtpmap.empty()) {
    sdp += common::Sprintf("a=rtpmap:%d %s\r\n", f->PayloadType(), rtpmap);
  }
  if (const auto fmtp = f->FMTP(); !fmtp.empty()) {
    std::string params;
    for (const auto& [k, v] : fmtp) params += (params.empty() ? "" : "; ") + k + "=" + v;
    sdp += common::Sprintf("a=fmtp:%d %s\r\n", f->PayloadType(), params);
  }
  std::fputs(sdp.c_str(), stdout);
  return 0;
}

// ---- send ----

// One Encode call: its packets and the RTP time of its first sample.
struct Unit {
  std::vector<rtp::Packet> packets;
  uint32_t rtp_time;
  std::chrono::microseconds at;  // when to send it, from the start
};

// Options of the form key=value.
std::map<std::string, std::string> Options(int argc, char** argv, int from) {
  std::map<std::string, std::string> o;
  for (int i = from; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    if (eq == std::string::npos) Die("bad option " + a);
    o[a.substr(0, eq)] = a.substr(eq + 1);
  }
  return o;
}

int IntOption(const std::map<std::string, std::string>& o, const std::string& key, int fallback) {
  const auto it = o.find(key);
  return it == o.end() ? fallback : std::atoi(it->second.c_str());
}

int Send(const std::string& codec, const std::string& in, int port, const std::map<std::string, std::string>& opts) {
  const int max = IntOption(opts, "max", 0);
  const size_t per = static_cast<size_t>(std::max(IntOption(opts, "per", 1), 1));
  std::vector<Unit> units;
  // Encodes `frames` in groups of `size`; `duration` gives a frame's length
  // in the clock, `clock` the clock rate.
  auto by_groups = [&](const Frames& frames, size_t size, int clock,
                       const std::function<uint32_t(const common::SharedBytes&)>& duration,
                       const std::function<std::vector<rtp::Packet>(const Frames&)>& encode) {
    uint32_t t = 0;
    for (size_t i = 0; i < frames.size(); i += size) {
      const Frames group(frames.begin() + static_cast<std::ptrdiff_t>(i),
                         frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames.size(), i + size)));
      units.push_back({encode(group), t, std::chrono::microseconds(int64_t{t} * 1000000 / 4 / clock)});
      for (const auto& f : group) t += duration(f);
    }
  };

  if (codec == "aac") {
    const auto s = ReadADTS(in);
    format::rtpmpeg4audio::Encoder e;
    e.PayloadType = 96;
    e.SizeLength = 13;
    e.IndexLength = 3;
    e.IndexDeltaLength = 3;
    e.PayloadMaxSize = max;
    Must(e.Init(), "encoder");
    by_groups(s.aus, per, s.config.SampleRate, [](const auto&) { return 1024u; },
              [&](const Frames& g) { return Must(e.Encode(g), "encode"); });
  } else if (codec == "latm") {
    const auto s = ReadADTS(in);
    const auto config = LATMConfig(s.config);
    format::rtpfragmented::Encoder e;
    e.PayloadType = 96;
    e.PayloadMaxSize = max;
    Must(e.Init(), "encoder");
    by_groups(s.aus, 1, s.config.SampleRate, [](const auto&) { return 1024u; }, [&](const Frames& g) {
      m4a::AudioMuxElement el;
      el.StreamMuxConfig = config;
      el.Payloads = {{{common::Bytes(g[0].begin(), g[0].end())}}};
      return Must(e.Encode(common::SharedBytes(Must(el.Marshal(), "LATM"))), "encode");
    });
  } else if (codec == "opus" || codec == "g722") {
    const bool opus = codec == "opus";
    format::rtpsimpleaudio::Encoder e;
    e.PayloadType = opus ? 96 : 9;
    e.PayloadMaxSize = max;
    Must(e.Init(), "encoder");
    const Frames frames = opus ? ReadOggOpus(in) : SplitFrames(ReadFile(in), [](common::ByteView b) {
      return std::min<size_t>(b.size(), 160);  // 20 ms of G.722 at 64 kbit/s
    });
    by_groups(frames, 1, opus ? 48000 : 8000,
              [&](const common::SharedBytes& f) { return opus ? OpusDuration(f) : static_cast<uint32_t>(f.size()); },
              [&](const Frames& g) { return std::vector<rtp::Packet>{Must(e.Encode(g[0]), "encode")}; });
  } else if (codec == "l16" || codec == "pcmu") {
    const bool l16 = codec == "l16";
    const int rate = l16 ? 48000 : 8000;
    const size_t frame_size = l16 ? 4 : 1;
    format::rtplpcm::Encoder e;
    e.PayloadType = l16 ? 96 : 0;
    e.BitDepth = l16 ? 16 : 8;
    e.ChannelCount = l16 ? 2 : 1;
    e.PayloadMaxSize = max;
    Must(e.Init(), "encoder");
    // per: milliseconds of samples per call.
    const size_t chunk = static_cast<size_t>(rate) * per / 1000 * frame_size;
    const Frames chunks = SplitFrames(ReadFile(in), [&](common::ByteView b) { return std::min(b.size(), chunk); });
    by_groups(chunks, 1, rate, [&](const common::SharedBytes& c) { return static_cast<uint32_t>(c.size() / frame_size); },
              [&](const Frames& g) { return Must(e.Encode(g[0]), "encode"); });
  } else if (codec == "mp2") {
    format::rtpmpeg1audio::Encoder e;
    e.PayloadMaxSize = max;
    Must(e.Init(), "encoder");
    by_groups(ReadMP2(in), per, 90000,
              [](const common::SharedBytes& f) {
                pelkora::mpeg1audio::FrameHeader h;
                Must(h.Unmarshal(f), "MPEG audio frame");
                return static_cast<uint32_t>(int64_t{h.SampleCount()} * 90000 / h.SampleRate);
              },
              [&](const Frames& g) { return Must(e.Encode(g), "encode"); });
  } else if (codec == "ac3") {
    const auto frames = ReadAC3(in);
    if (frames.empty()) Die("no AC-3 frames");
    pelkora::ac3::SyncInfo si;
    Must(si.Unmarshal(frames[0]), "AC-3");
    format::rtpac3::Encoder e;
    e.PayloadType = 96;
    e.PayloadMaxSize = max;
    Must(e.Init(), "encoder");
    by_groups(frames, per, si.SampleRate(), [](const auto&) { return format::rtpac3::SamplesPerFrame; },
              [&](const Frames& g) { return Must(e.Encode(g), "encode"); });
  } else if (codec == "mpegts") {
    format::rtpmpegts::Encoder e;
    e.PayloadMaxSize = max;
    Must(e.Init(), "encoder");
    const auto ts = SplitFrames(ReadFile(in), [](common::ByteView b) { return std::min<size_t>(b.size(), 188); });
    // The TS packets carry their own time: per=N of them every 2 ms.
    by_groups(ts, per, 90000, [&](const auto&) { return static_cast<uint32_t>(180 / per); },
              [&](const Frames& g) { return Must(e.Encode(g), "encode"); });
  } else {
    Die("unknown codec " + codec);
  }

  const int fd = e2e::UDPSocket();
  const auto to = e2e::Loopback(port);
  size_t packets = 0;
  size_t largest = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto& u : units) {
    std::this_thread::sleep_until(start + u.at);
    for (auto& p : u.packets) {
      p.Timestamp += u.rtp_time;
      const auto bytes = Must(p.Marshal(), "marshal");
      e2e::SendTo(fd, bytes, to);
      ++packets;
      largest = std::max(largest, p.Payload.size());
    }
  }
  close(fd);
  std::printf(R"({"packets":%zu,"calls":%zu,"largest_payload":%zu})"
              "\n",
              packets, units.size(), largest);
  return 0;
}

// ---- receive ----

// The codec's decoder behind one call: the frames (or bytes) of a packet,
// nothing when the decoder has nothing to deliver, or an error.
using DecodeFn = std::function<common::Result<std::optional<Frames>>(const rtp::Packet&)>;

template <typename Decoder, typename Out>
DecodeFn Wrap(std::shared_ptr<Decoder> d, std::function<bool(const common::Error&)> nothing,
              std::function<Frames(Out&&)> frames) {
  return [d, nothing, frames](const rtp::Packet& p) -> common::Result<std::optional<Frames>> {
    auto r = d->Decode(p);
    if (!r) {
      if (nothing(r.error())) return std::optional<Frames>();
      return common::Fail(std::move(r.error()));
    }
    return std::optional<Frames>(frames(std::move(*r)));
  };
}

int Receive(const std::string& codec, int port, const std::string& out_path, int seconds, const std::string& widths,
            int drop) {
  using namespace format;
  DecodeFn decode;
  int clock = 48000;
  bool raw = false;
  auto list = [](Frames&& f) { return std::move(f); };
  auto one = [](common::SharedBytes&& f) { return Frames{std::move(f)}; };
  auto never = [](const common::Error&) { return false; };

  if (codec == "aac") {
    auto d = std::make_shared<rtpmpeg4audio::Decoder>();
    if (std::sscanf(widths.c_str(), "%d,%d,%d", &d->SizeLength, &d->IndexLength, &d->IndexDeltaLength) != 3) {
      Die("aac needs widths=sizelength,indexlength,indexdeltalength");
    }
    Must(d->Init(), "decoder");
    decode = Wrap<rtpmpeg4audio::Decoder, Frames>(
        d, [](const common::Error& e) { return e.Is(rtpmpeg4audio::ErrMorePacketsNeeded); }, list);
  } else if (codec == "latm") {
    auto d = std::make_shared<rtpfragmented::Decoder>();
    Must(d->Init(), "decoder");
    decode = Wrap<rtpfragmented::Decoder, common::SharedBytes>(
        d, [](const common::Error& e) { return e.Is(rtpfragmented::ErrMorePacketsNeeded); }, one);
  } else if (codec == "opus" || codec == "g722") {
    auto d = std::make_shared<rtpsimpleaudio::Decoder>();
    Must(d->Init(), "decoder");
    decode = Wrap<rtpsimpleaudio::Decoder, common::SharedBytes>(d, never, one);
    raw = codec == "g722";
    clock = codec == "g722" ? 8000 : 48000;
  } else if (codec == "l16" || codec == "pcmu") {
    auto d = std::make_shared<rtplpcm::Decoder>();
    Must(d->Init(), "decoder");
    decode = Wrap<rtplpcm::Decoder, common::SharedBytes>(d, never, one);
    raw = true;
    clock = codec == "l16" ? 48000 : 8000;
  } else if (codec == "mp2") {
    auto d = std::make_shared<rtpmpeg1audio::Decoder>();
    Must(d->Init(), "decoder");
    decode = Wrap<rtpmpeg1audio::Decoder, Frames>(
        d,
        [](const common::Error& e) {
          return e.Is(rtpmpeg1audio::ErrMorePacketsNeeded) || e.Is(rtpmpeg1audio::ErrNonStartingPacketAndNoPrevious);
        },
        list);
    clock = 90000;
  } else if (codec == "ac3") {
    auto d = std::make_shared<rtpac3::Decoder>();
    Must(d->Init(), "decoder");
    decode = Wrap<rtpac3::Decoder, Frames>(
        d,
        [](const common::Error& e) {
          return e.Is(rtpac3::ErrMorePacketsNeeded) || e.Is(rtpac3::ErrNonStartingPacketAndNoPrevious);
        },
        list);
  } else if (codec == "mpegts") {
    auto d = std::make_shared<rtpmpegts::Decoder>();
    Must(d->Init(), "decoder");
    decode = Wrap<rtpmpegts::Decoder, Frames>(d, never, list);
    raw = true;
    clock = 90000;
  } else {
    Die("unknown codec " + codec);
  }

  e2e::RTPInput input(port, clock);
  std::ofstream out(out_path, std::ios::binary);
  if (!out) Die("cannot write " + out_path);

  int packets = 0;
  int frames = 0;
  int dropped = 0;
  std::map<std::string, int> errors;
  std::printf("ready\n");
  std::fflush(stdout);

  const uint64_t lost = input.Run(seconds, 1s, true, errors, [&](const rtp::Packet& p) {
    if (drop > 0 && (packets + dropped + 1) % drop == 0) {
      ++dropped;
      return;
    }
    ++packets;
    auto r = decode(p);
    if (!r) {
      ++errors[r.error().String()];
      return;
    }
    if (!*r) return;
    for (const auto& f : **r) {
      if (raw) {
        out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
      } else {
        WriteFramed(out, f);
      }
      ++frames;
    }
  });
  out.close();
  std::printf(R"({"packets":%d,"frames":%d,"lost":%llu,"dropped":%d,"errors":%s})"
              "\n",
              packets, frames, static_cast<unsigned long long>(lost), dropped, e2e::JSONCounts(errors).c_str());
  return 0;
}

int LATMAUs(const std::string& config_hex, const std::string& in, const std::string& out_path) {
  auto smc = std::make_shared<m4a::StreamMuxConfig>();
  Must(smc->Unmarshal(Must(common::HexDecode(config_hex), "config")), "StreamMuxConfig");
  std::shared_ptr<const m4a::StreamMuxConfig> config = smc;
  std::ofstream out(out_path, std::ios::binary);
  if (!out) Die("cannot write " + out_path);
  for (const auto& f : ReadFramed(ReadFile(in))) {
    m4a::AudioMuxElement el;
    el.StreamMuxConfig = config;
    Must(el.Unmarshal(f), "AudioMuxElement");
    for (const auto& subframe : el.Payloads) WriteFramed(out, subframe.at(0).at(0));
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string usage =
      "usage: rtp_audio sdp CODEC IN PORT | send CODEC IN PORT [max=N] [per=N] | "
      "receive CODEC PORT OUT SECONDS [widths=S,I,D] [drop=K] | latm-aus CONFIG IN OUT";
  if (argc < 2) Die(usage);
  const std::string mode = argv[1];
  if (mode == "sdp" && argc == 5) return SDP(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "send" && argc >= 5) return Send(argv[2], argv[3], std::atoi(argv[4]), Options(argc, argv, 5));
  if (mode == "receive" && argc >= 6) {
    const auto opts = Options(argc, argv, 6);
    const auto widths = opts.find("widths");
    return Receive(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]),
                   widths == opts.end() ? "" : widths->second, IntOption(opts, "drop", 0));
  }
  if (mode == "latm-aus" && argc == 5) return LATMAUs(argv[2], argv[3], argv[4]);
  Die(usage);
}

}  // namespace e2e_tools::rtp_audio
