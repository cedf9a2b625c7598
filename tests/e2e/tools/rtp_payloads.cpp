// MPEG-1/2 video, JPEG and KLV over RTP, for tests against real peers
// (ffmpeg, GStreamer). Packets are kept in files framed as in RFC 4571 (a
// 2-byte big-endian length before each packet), the form of GStreamer's
// rtpstreampay and rtpstreamdepay.
//
//   rtp_payloads decode mpeg1video|mjpeg|klv IN OUT
//     Depacketises the packets of IN and writes the units (frames, JPEG
//     files, KLV units) one after the other to OUT. Prints one JSON object:
//     the packets read, the units written and the decode errors by message.
//
//   rtp_payloads encode mpeg1video|mjpeg|klv OUT IN...
//     Packetises units and writes the packets to OUT: for mjpeg and klv each
//     IN file is one unit; for mpeg1video the one IN file is an elementary
//     stream, cut into frames at the sequence, group or picture header that
//     follows a picture. Unit i gets the RTP timestamp i x 3600 (25 per
//     second). Prints one JSON object: the units and packets written.
//
// The coders come from the formats' CreateEncoder and CreateDecoder, the
// formats from the factory reading the media's SDP attributes (payload
// types 32 and 26, and "96 SMPTE336M/90000").
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "rtp_tool.hpp"
#include "rtsplib/format/format.hpp"
#include "rtsplib/format/klv.hpp"
#include "rtsplib/format/mjpeg.hpp"
#include "rtsplib/format/mpeg1_video.hpp"
#include "rtsplib/format/rtpklv/decoder.hpp"
#include "rtsplib/format/rtpklv/encoder.hpp"
#include "rtsplib/format/rtpmjpeg/decoder.hpp"
#include "rtsplib/format/rtpmjpeg/encoder.hpp"
#include "rtsplib/format/rtpmpeg1video/decoder.hpp"
#include "rtsplib/format/rtpmpeg1video/encoder.hpp"

namespace e2e_tools::rtp_payloads {

namespace {

using namespace rivelka;
using e2e::Die;
using e2e::JSONCounts;
using e2e::ReadFile;

// The format of `codec`, read by the factory from the media's attributes.
template <typename F>
std::shared_ptr<F> ReadFormat(const std::string& codec) {
  std::vector<format::AttributeView> attrs;
  std::string_view media = "video";
  std::string_view token = codec == "mpeg1video" ? "32" : "26";
  if (codec == "klv") {
    media = "application";
    token = "96";
    attrs.push_back({"rtpmap", "96 SMPTE336M/90000"});
  }
  auto f = format::Unmarshal(media, attrs, token);
  if (!f) Die(f.error().String());
  auto typed = std::dynamic_pointer_cast<F>(*f);
  if (!typed) Die("unexpected format " + std::string((*f)->Codec()));
  return typed;
}

template <typename C>
std::unique_ptr<C> Must(common::Result<std::unique_ptr<C>> r) {
  if (!r) Die(r.error().String());
  return std::move(*r);
}

// The three decoders behind one call.
struct Depacketiser {
  std::string codec;
  std::unique_ptr<format::rtpmpeg1video::Decoder> mpv;
  std::unique_ptr<format::rtpmjpeg::Decoder> jpeg;
  std::unique_ptr<format::rtpklv::Decoder> klv;

  explicit Depacketiser(std::string c) : codec(std::move(c)) {
    if (codec == "mpeg1video") mpv = Must(ReadFormat<format::MPEG1Video>(codec)->CreateDecoder());
    if (codec == "mjpeg") jpeg = Must(ReadFormat<format::MJPEG>(codec)->CreateDecoder());
    if (codec == "klv") klv = Must(ReadFormat<format::KLV>(codec)->CreateDecoder());
  }
  common::Result<common::SharedBytes> Decode(const rtp::Packet& p) {
    if (mpv) return mpv->Decode(p);
    if (jpeg) return jpeg->Decode(p);
    return klv->Decode(p);
  }
  bool NothingToDeliver(const common::Error& e) const {
    using namespace format;
    return e.Is(rtpmpeg1video::ErrMorePacketsNeeded) || e.Is(rtpmpeg1video::ErrNonStartingPacketAndNoPrevious) ||
           e.Is(rtpmjpeg::ErrMorePacketsNeeded) || e.Is(rtpmjpeg::ErrNonStartingPacketAndNoPrevious) ||
           e.Is(rtpklv::ErrMorePacketsNeeded) || e.Is(rtpklv::ErrNonStartingPacketAndNoPrevious);
  }
};

int Decode(const std::string& codec, const std::string& in_path, const std::string& out_path) {
  const auto data = ReadFile(in_path);
  std::ofstream out(out_path, std::ios::binary);
  if (!out) Die("cannot write " + out_path);
  Depacketiser dec(codec);
  std::map<std::string, int> errors;
  int packets = 0;
  int units = 0;
  size_t pos = 0;
  while (data.size() - pos >= 2) {
    const size_t len = (data[pos] << 8) | data[pos + 1];
    pos += 2;
    if (len > data.size() - pos) Die("truncated packet");
    rtp::Packet pkt;
    if (!pkt.Unmarshal(data.Slice(pos, len))) {
      ++errors["invalid RTP packet"];
      pos += len;
      continue;
    }
    pos += len;
    ++packets;
    auto unit = dec.Decode(pkt);
    if (!unit) {
      if (!dec.NothingToDeliver(unit.error())) ++errors[unit.error().String()];
      continue;
    }
    out.write(reinterpret_cast<const char*>(unit->data()), static_cast<std::streamsize>(unit->size()));
    ++units;
  }
  std::printf(R"({"packets":%d,"units":%d,"errors":%s})"
              "\n",
              packets, units, JSONCounts(errors).c_str());
  return 0;
}

// Frames of an MPEG-1/2 video elementary stream: a sequence header (B3),
// group header (B8) or picture header (00) that follows a picture's data
// starts the next frame.
std::vector<common::SharedBytes> SplitFrames(const common::SharedBytes& es) {
  std::vector<common::SharedBytes> frames;
  size_t start = 0;
  bool has_picture = false;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    const uint8_t code = es[i + 3];
    if (code == 0xB3 || code == 0xB8 || code == 0x00) {
      if (has_picture) {
        frames.push_back(es.Slice(start, i - start));
        start = i;
        has_picture = false;
      }
      if (code == 0x00) has_picture = true;
    }
    i += 3;
  }
  if (start < es.size()) frames.push_back(es.Slice(start));
  return frames;
}

int Encode(const std::string& codec, const std::string& out_path, const std::vector<std::string>& inputs) {
  std::vector<common::SharedBytes> units;
  if (codec == "mpeg1video") {
    if (inputs.size() != 1) Die("mpeg1video takes one elementary stream");
    units = SplitFrames(ReadFile(inputs[0]));
  } else {
    for (const auto& in : inputs) units.emplace_back(ReadFile(in));
  }

  std::unique_ptr<format::rtpmpeg1video::Encoder> mpv;
  std::unique_ptr<format::rtpmjpeg::Encoder> jpeg;
  std::unique_ptr<format::rtpklv::Encoder> klv;
  if (codec == "mpeg1video") mpv = Must(ReadFormat<format::MPEG1Video>(codec)->CreateEncoder());
  if (codec == "mjpeg") jpeg = Must(ReadFormat<format::MJPEG>(codec)->CreateEncoder());
  if (codec == "klv") klv = Must(ReadFormat<format::KLV>(codec)->CreateEncoder());

  std::ofstream out(out_path, std::ios::binary);
  if (!out) Die("cannot write " + out_path);
  int packets = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    auto pkts = mpv ? mpv->Encode(units[i]) : jpeg ? jpeg->Encode(units[i]) : klv->Encode(units[i]);
    if (!pkts) Die(common::Sprintf("unit %d: %s", i, pkts.error().String()));
    for (auto& p : *pkts) {
      p.Timestamp += static_cast<uint32_t>(i * 3600);
      auto bytes = p.Marshal();
      if (!bytes) Die(bytes.error().String());
      const uint8_t len[2] = {static_cast<uint8_t>(bytes->size() >> 8), static_cast<uint8_t>(bytes->size())};
      out.write(reinterpret_cast<const char*>(len), 2);
      out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
      ++packets;
    }
  }
  std::printf(R"({"units":%zu,"packets":%d})"
              "\n",
              units.size(), packets);
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string usage =
      "usage: rtp_payloads decode mpeg1video|mjpeg|klv IN OUT | rtp_payloads encode mpeg1video|mjpeg|klv OUT IN...";
  if (argc < 5) Die(usage);
  const std::string mode = argv[1];
  const std::string codec = argv[2];
  if (codec != "mpeg1video" && codec != "mjpeg" && codec != "klv") Die(usage);
  if (mode == "decode" && argc == 5) return Decode(codec, argv[3], argv[4]);
  if (mode == "encode") return Encode(codec, argv[3], std::vector<std::string>(argv + 4, argv + argc));
  Die(usage);
}

}  // namespace e2e_tools::rtp_payloads
