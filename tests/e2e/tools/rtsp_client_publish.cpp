// Publishes the H.264 and AAC tracks of an MPEG-TS file to an RTSP server
// with the library's client (StartRecording), paced in real time by the
// decoding times, then closes the client:
//
//   rtsp_client_publish [--proto udp|tcp] FILE.ts URL
//
// Lines: "recording" once RECORD was answered, "sent VIDEO AUDIO" with the
// access units sent per track, "error TEXT" when a step failed, and finally
// "end TEXT" with the error the client ended with.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "common/io.hpp"
#include "common/runtime.hpp"
#include "medialib/formats/mpegts/reader.hpp"
#include "rtsplib/client.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/rtph264/encoder.hpp"
#include "rtsplib/format/rtpmpeg4audio/encoder.hpp"

namespace e2e_tools::rtsp_client_publish {

namespace {

namespace asio = common::asio;
namespace mpegts = pelkora::mpegts;
namespace codecs = pelkora::mpegts::codecs;
using namespace rivelka;

// One access unit of a track, in file order.
struct Unit {
  int media = 0;  // 0 video, 1 audio
  int64_t pts = 0;
  int64_t dts = 0;  // 90 kHz
  std::vector<common::SharedBytes> data;
};

void Print(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int Main(int argc, char** argv) {
  std::optional<Protocol> proto;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--proto" && i + 1 < argc) {
      proto = std::string(argv[++i]) == "tcp" ? ProtocolTCP : ProtocolUDP;
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 2) {
    std::fprintf(stderr, "usage: rtsp_client_publish [--proto udp|tcp] FILE.ts URL\n");
    return 2;
  }
  std::ifstream in(pos[0], std::ios::binary);
  const common::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  common::BytesReader input(file);

  // The units of the file.
  mpegts::Reader r;
  r.R = &input;
  if (auto ok = r.Initialize(); !ok) {
    Print("error " + ok.error().String());
    return 1;
  }
  std::vector<Unit> units;
  std::shared_ptr<format::MPEG4Audio> aac;
  for (const auto& track : r.Tracks()) {
    const codecs::Codec* c = track->Codec.get();
    if (dynamic_cast<const codecs::H264*>(c) != nullptr) {
      r.OnDataH264(*track, [&](int64_t pts, int64_t dts, std::span<const common::SharedBytes> au) {
        units.push_back(Unit{0, pts, dts, {au.begin(), au.end()}});
        return common::Ok();
      });
    } else if (const auto* a = dynamic_cast<const codecs::MPEG4Audio*>(c)) {
      aac = std::make_shared<format::MPEG4Audio>();
      aac->PayloadTyp = 97;
      aac->Config = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>(a->Config);
      aac->SizeLength = 13;
      aac->IndexLength = 3;
      aac->IndexDeltaLength = 3;
      r.OnDataMPEG4Audio(*track, [&](int64_t pts, std::span<const common::SharedBytes> aus) {
        units.push_back(Unit{1, pts, pts, {aus.begin(), aus.end()}});
        return common::Ok();
      });
    }
  }
  while (r.Read()) {
  }

  // The description: parameter sets from the first access unit.
  auto h264 = std::make_shared<format::H264>();
  h264->PayloadTyp = 96;
  h264->PacketizationMode = 1;
  for (const auto& u : units) {
    if (u.media != 0) continue;
    std::optional<common::SharedBytes> sps;
    std::optional<common::SharedBytes> pps;
    for (const auto& n : u.data) {
      if (!n.empty() && (n[0] & 0x1F) == 7) sps = n;
      if (!n.empty() && (n[0] & 0x1F) == 8) pps = n;
    }
    h264->SafeSetParams(sps, pps);
    break;
  }
  auto desc = std::make_shared<description::Session>();
  auto video = std::make_shared<description::Media>();
  video->Type = std::string(description::MediaTypeVideo);
  video->Formats = {h264};
  desc->Medias.push_back(video);
  std::shared_ptr<description::Media> audio;
  if (aac) {
    audio = std::make_shared<description::Media>();
    audio->Type = std::string(description::MediaTypeAudio);
    audio->Formats = {aac};
    desc->Medias.push_back(audio);
  }
  auto venc = h264->CreateEncoder();
  if (!venc) {
    Print("error " + venc.error().String());
    return 1;
  }
  std::unique_ptr<format::rtpmpeg4audio::Encoder> aenc;
  if (aac) {
    auto e = aac->CreateEncoder();
    if (!e) {
      Print("error " + e.error().String());
      return 1;
    }
    aenc = std::move(*e);
  }

  common::Runtime rt(2);
  {
    Client c;
    c.Runtime = &rt;
    c.Protocol = proto;
    auto st = asio::co_spawn(rt.MakeStrand(), c.StartRecording(pos[1], desc), asio::use_future).get();
    if (!st) {
      Print("error " + st.error().String());
      auto w = c.Wait();
      Print("end " + (w ? std::string("no error") : w.error().String()));
      rt.Stop();
      return 0;
    }
    Print("recording");

    int sent[2] = {0, 0};
    const auto start = std::chrono::steady_clock::now();
    const int64_t first = units.empty() ? 0 : units.front().dts;
    const int audio_rate = aac ? aac->ClockRate() : 1;
    for (const auto& u : units) {
      std::this_thread::sleep_until(start + std::chrono::microseconds((u.dts - first) * 100 / 9));
      common::Result<std::vector<rtp::Packet>> pkts =
          u.media == 0 ? venc.value()->Encode(u.data) : aenc->Encode(u.data);
      if (!pkts) {
        Print("error " + pkts.error().String());
        break;
      }
      const uint32_t ts = u.media == 0 ? static_cast<uint32_t>(u.pts)
                                       : static_cast<uint32_t>(u.pts * audio_rate / 90000);
      const auto& media = u.media == 0 ? video : audio;
      bool failed = false;
      for (auto& p : *pkts) {
        p.Timestamp += ts;
        if (auto ok = c.WritePacketRTP(media, p); !ok) {
          Print("error " + ok.error().String());
          failed = true;
          break;
        }
      }
      if (failed) break;
      ++sent[u.media];
    }
    Print("sent " + std::to_string(sent[0]) + " " + std::to_string(sent[1]));
    c.Close();
    auto w = c.Wait();
    Print("end " + (w ? std::string("no error") : w.error().String()));
  }
  rt.Stop();
  return 0;
}

}  // namespace e2e_tools::rtsp_client_publish
