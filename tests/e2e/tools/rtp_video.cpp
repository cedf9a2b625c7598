// VP8, VP9 and AV1 over RTP, for tests against real peers (ffmpeg,
// GStreamer) and for round trips through our own packetiser and
// depacketiser.
//
//   rtp_video receive vp8|vp9 PORT OUT.ivf SECONDS
//     Receives RTP on 127.0.0.1:PORT (and drains RTCP on PORT+1) through an
//     RTP receiver, depacketises it and writes the frames to OUT as IVF.
//     Prints "ready" once listening; ends after SECONDS, or 3 s after the
//     last packet. Then prints one JSON object: the packets received, the
//     frames written, the packets lost and the decode errors by message.
//
//   rtp_video send vp8|vp9 IN.ivf PORT
//     Packetises the frames of an IVF file (payload type 96, RTP time from
//     the file's timestamps, one frame every 10 ms) and sends them to
//     127.0.0.1:PORT. Prints one JSON object: the packets and frames sent.
//
//   rtp_video loop vp8|vp9|av1 IN OUT PAYLOAD_MAX_SIZE
//     Packetises every frame of an IVF file (vp8, vp9) or every temporal unit
//     of an AV1 low-overhead OBU stream (av1, cut at temporal delimiters),
//     depacketises the packets at once and writes what comes out in the form
//     of the input. Prints one JSON object: the packets made, the units
//     written, the largest payload and the decode errors by message.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/av1/obu.hpp"
#include "medialib/codecs/vp9/header.hpp"
#include "rtp_tool.hpp"
#include "rtsplib/format/rtpav1/decoder.hpp"
#include "rtsplib/format/rtpav1/encoder.hpp"
#include "rtsplib/format/rtpvp8/decoder.hpp"
#include "rtsplib/format/rtpvp8/encoder.hpp"
#include "rtsplib/format/rtpvp9/decoder.hpp"
#include "rtsplib/format/rtpvp9/encoder.hpp"

namespace e2e_tools::rtp_video {

namespace {

using namespace std::chrono_literals;
using namespace rivelka;
using e2e::Die;
using e2e::JSONCounts;
using e2e::ReadFile;
using e2e::WriteFile;
using Unit = std::vector<common::SharedBytes>;

// IVF: a 32-byte file header, then per frame its size, a 64-bit timestamp
// and its bytes, all little-endian.
struct IVF {
  std::string FourCC;
  uint32_t Rate = 90000;  // time base Scale/Rate
  uint32_t Scale = 1;
  std::vector<common::SharedBytes> Frames;
  std::vector<uint64_t> PTS;
};

uint64_t ReadLE(common::ByteView d, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | d[at + static_cast<size_t>(i)];
  return v;
}

void PutLE(common::Bytes& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

IVF ReadIVF(const std::string& path) {
  const auto data = ReadFile(path);
  if (data.size() < 32 || common::AsString(data.View().first(4)) != "DKIF") Die("not an IVF file: " + path);
  IVF ivf;
  ivf.FourCC = std::string(common::AsString(data.View().subspan(8, 4)));
  ivf.Rate = static_cast<uint32_t>(ReadLE(data, 16, 4));
  ivf.Scale = static_cast<uint32_t>(ReadLE(data, 20, 4));
  for (size_t pos = ReadLE(data, 6, 2); pos < data.size();) {
    if (data.size() - pos < 12) Die("truncated IVF frame header");
    const size_t size = ReadLE(data, pos, 4);
    ivf.PTS.push_back(ReadLE(data, pos + 4, 8));
    pos += 12;
    if (data.size() - pos < size) Die("truncated IVF frame");
    ivf.Frames.push_back(data.Slice(pos, size));
    pos += size;
  }
  return ivf;
}

// The picture size of a key frame, or nothing.
std::optional<std::pair<int, int>> FrameSize(bool vp9, common::ByteView frame) {
  if (vp9) {
    pelkora::vp9::Header h;
    if (!h.Unmarshal(frame) || !h.FrameSize) return std::nullopt;
    return std::pair{h.Width(), h.Height()};
  }
  // RFC 6386 section 9.1: frame tag, start code, then 14-bit width and height.
  if (frame.size() < 10 || (frame[0] & 0x01) != 0) return std::nullopt;
  return std::pair{static_cast<int>(ReadLE(frame, 6, 2) & 0x3FFF), static_cast<int>(ReadLE(frame, 8, 2) & 0x3FFF)};
}

common::Bytes MarshalIVF(const IVF& ivf, bool vp9) {
  std::pair<int, int> size{0, 0};
  for (const auto& f : ivf.Frames) {
    if (auto s = FrameSize(vp9, f)) {
      size = *s;
      break;
    }
  }
  common::Bytes out;
  out.insert(out.end(), {'D', 'K', 'I', 'F'});
  PutLE(out, 0, 2);   // version
  PutLE(out, 32, 2);  // header size
  out.insert(out.end(), ivf.FourCC.begin(), ivf.FourCC.end());
  PutLE(out, static_cast<uint64_t>(size.first), 2);
  PutLE(out, static_cast<uint64_t>(size.second), 2);
  PutLE(out, ivf.Rate, 4);
  PutLE(out, ivf.Scale, 4);
  PutLE(out, ivf.Frames.size(), 4);
  PutLE(out, 0, 4);  // unused
  for (size_t i = 0; i < ivf.Frames.size(); ++i) {
    PutLE(out, ivf.Frames[i].size(), 4);
    PutLE(out, ivf.PTS[i], 8);
    out.insert(out.end(), ivf.Frames[i].begin(), ivf.Frames[i].end());
  }
  return out;
}

// The temporal units of an AV1 low-overhead OBU stream, each beginning at a
// temporal delimiter, as lists of OBUs without size fields.
std::vector<Unit> ReadAV1(const std::string& path) {
  const auto data = ReadFile(path);
  pelkora::av1::Bitstream bs;
  if (auto st = bs.Unmarshal(data); !st) Die(st.error().String());
  std::vector<Unit> units;
  for (auto& obu : bs.OBUs) {
    if (pelkora::av1::TypeOf(obu[0]) == pelkora::av1::OBUType::TemporalDelimiter || units.empty()) {
      units.emplace_back();
    }
    units.back().push_back(common::SharedBytes(std::move(obu)));
  }
  return units;
}

// The packetiser and depacketiser of one codec behind one pair of calls.
struct Codec {
  std::string name;
  format::rtpvp8::Encoder e8;
  format::rtpvp9::Encoder e9;
  format::rtpav1::Encoder ea;
  format::rtpvp8::Decoder d8;
  format::rtpvp9::Decoder d9;
  format::rtpav1::Decoder da;

  Codec(std::string codec, int payload_max_size) : name(std::move(codec)) {
    e8.PayloadType = e9.PayloadType = ea.PayloadType = 96;
    e8.PayloadMaxSize = e9.PayloadMaxSize = ea.PayloadMaxSize = payload_max_size;
    if (!e8.Init() || !e9.Init() || !ea.Init()) Die("encoder init");
    if (!d8.Init() || !d9.Init() || !da.Init()) Die("decoder init");
  }

  common::Result<std::vector<rtp::Packet>> Encode(const Unit& u) {
    if (name == "av1") return ea.Encode(u);
    return name == "vp9" ? e9.Encode(u.front()) : e8.Encode(u.front());
  }

  common::Result<Unit> Decode(const rtp::Packet& p) {
    if (name == "av1") return da.Decode(p);
    auto f = name == "vp9" ? d9.Decode(p) : d8.Decode(p);
    if (!f) return common::Fail(std::move(f.error()));
    return Unit{std::move(*f)};
  }

  bool NothingToDeliver(const common::Error& e) const {
    if (name == "av1") {
      return e.Is(format::rtpav1::ErrMorePacketsNeeded) || e.Is(format::rtpav1::ErrNonStartingPacketAndNoPrevious);
    }
    if (name == "vp9") {
      return e.Is(format::rtpvp9::ErrMorePacketsNeeded) || e.Is(format::rtpvp9::ErrNonStartingPacketAndNoPrevious);
    }
    return e.Is(format::rtpvp8::ErrMorePacketsNeeded) || e.Is(format::rtpvp8::ErrNonStartingPacketAndNoPrevious);
  }
};

int Receive(const std::string& codec, int port, const std::string& out_path, int seconds) {
  e2e::RTPInput input(port, 90000);
  Codec dec(codec, 0);
  IVF ivf;
  ivf.FourCC = codec == "vp9" ? "VP90" : "VP80";
  std::map<std::string, int> errors;
  int packets = 0;
  std::optional<uint32_t> first_ts;
  std::printf("ready\n");
  std::fflush(stdout);

  const uint64_t lost = input.Run(seconds, 3s, false, errors, [&](const rtp::Packet& p) {
    ++packets;
    auto frame = dec.Decode(p);
    if (!frame) {
      if (!dec.NothingToDeliver(frame.error())) ++errors[frame.error().String()];
      return;
    }
    if (!first_ts) first_ts = p.Timestamp;
    ivf.Frames.push_back(frame->front());
    ivf.PTS.push_back(static_cast<uint32_t>(p.Timestamp - *first_ts));
  });
  WriteFile(out_path, MarshalIVF(ivf, codec == "vp9"));
  std::printf(R"({"packets":%d,"frames":%zu,"lost":%llu,"errors":%s})"
              "\n",
              packets, ivf.Frames.size(), static_cast<unsigned long long>(lost), JSONCounts(errors).c_str());
  return 0;
}

int Send(const std::string& codec, const std::string& in_path, int port) {
  const IVF ivf = ReadIVF(in_path);
  const int fd = e2e::UDPSocket();
  const auto to = e2e::Loopback(port);
  Codec enc(codec, 0);

  int packets = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < ivf.Frames.size(); ++i) {
    std::this_thread::sleep_until(start + i * 10ms);
    auto pkts = enc.Encode({ivf.Frames[i]});
    if (!pkts) Die(pkts.error().String());
    const auto rtp_time = static_cast<uint32_t>(ivf.PTS[i] * 90000 * ivf.Scale / ivf.Rate);
    for (auto& p : *pkts) {
      p.Timestamp += rtp_time;
      auto bytes = p.Marshal();
      if (!bytes) Die(bytes.error().String());
      e2e::SendTo(fd, *bytes, to);
      ++packets;
    }
  }
  std::printf(R"({"packets":%d,"frames":%zu})"
              "\n",
              packets, ivf.Frames.size());
  close(fd);
  return 0;
}

int Loop(const std::string& codec, const std::string& in_path, const std::string& out_path, int payload_max_size) {
  std::vector<Unit> units;
  IVF ivf;
  if (codec == "av1") {
    units = ReadAV1(in_path);
  } else {
    ivf = ReadIVF(in_path);
    for (const auto& f : ivf.Frames) units.push_back({f});
  }

  Codec c(codec, payload_max_size);
  std::map<std::string, int> errors;
  std::vector<Unit> out;
  int packets = 0;
  size_t largest = 0;
  for (const auto& u : units) {
    auto pkts = c.Encode(u);
    if (!pkts) Die(pkts.error().String());
    for (const auto& p : *pkts) {
      ++packets;
      largest = std::max(largest, p.Payload.size());
      // Through the byte form, as on the network.
      auto bytes = p.Marshal();
      if (!bytes) Die(bytes.error().String());
      rtp::Packet received;
      if (auto st = received.Unmarshal(common::SharedBytes(std::move(*bytes))); !st) Die(st.error().String());
      auto unit = c.Decode(received);
      if (!unit) {
        if (!c.NothingToDeliver(unit.error())) ++errors[unit.error().String()];
        continue;
      }
      out.push_back(std::move(*unit));
    }
  }

  if (codec == "av1") {
    common::Bytes data;
    for (const auto& u : out) {
      auto bytes = pelkora::av1::Bitstream::MarshalOBUs(u);
      if (!bytes) Die(bytes.error().String());
      data.insert(data.end(), bytes->begin(), bytes->end());
    }
    WriteFile(out_path, data);
  } else {
    IVF result = ivf;
    result.Frames.clear();
    for (const auto& u : out) result.Frames.push_back(u.front());
    // The source's timestamps, as long as frames come out one for one.
    result.PTS.resize(result.Frames.size());
    std::copy_n(ivf.PTS.begin(), std::min(ivf.PTS.size(), result.PTS.size()), result.PTS.begin());
    WriteFile(out_path, MarshalIVF(result, codec == "vp9"));
  }
  std::printf(R"({"packets":%d,"units":%zu,"largest_payload":%zu,"errors":%s})"
              "\n",
              packets, out.size(), largest, JSONCounts(errors).c_str());
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string usage =
      "usage: rtp_video receive vp8|vp9 PORT OUT SECONDS | rtp_video send vp8|vp9 IN PORT | "
      "rtp_video loop vp8|vp9|av1 IN OUT PAYLOAD_MAX_SIZE";
  if (argc < 5) Die(usage);
  const std::string mode = argv[1];
  const std::string codec = argv[2];
  const bool vpx = codec == "vp8" || codec == "vp9";
  if (mode == "receive" && vpx && argc == 6) return Receive(codec, std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  if (mode == "send" && vpx && argc == 5) return Send(codec, argv[3], std::atoi(argv[4]));
  if (mode == "loop" && (vpx || codec == "av1") && argc == 6) return Loop(codec, argv[3], argv[4], std::atoi(argv[5]));
  Die(usage);
}

}  // namespace e2e_tools::rtp_video
