// The RTMP client with the track writer and the track reader against real
// servers.
//
//   rtmp_client publish URL FILE.flv
//     connects to URL (the stream key in the fragment) as a publisher and
//     sends the H.264 and AAC frames of an FLV file through the track writer,
//     paced by their decoding times.
//
//   rtmp_client play URL IDLE_MS
//     connects to URL as a player, reads through the track reader and prints
//     one JSON line with the tracks, one per frame (track, PTS and DTS in ms,
//     size, MD5 of the bytes, H.264 and H.265 NAL units each after its 4-byte
//     length),
//     and a last line with the error that ended the reading: the read
//     deadline once nothing arrived for IDLE_MS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "rtmplib/client.hpp"
#include "rtmplib/crypto/crypto.hpp"
#include "rtmplib/writer.hpp"

namespace e2e_tools::rtmp_client {

namespace {

namespace asio = boost::asio;
using namespace marvoth;

// Publishing loads the whole file into a list of tags and passes over it twice: once to find the
// codec settings, as the writer is given its tracks before it is initialized, and once to send the
// coded frames. Playing puts a connection with a time limit between the client and the reader,
// registers a callback for each track it can print, and reads until an error. Both run as a
// coroutine on an io_context driven by one thread, so the callbacks and the printing need no lock.
// The coroutine's result becomes the exit code: 2 for a URL that doesn't parse, 1 for a failed
// setup or write.
struct Tag {
  uint8_t type;
  std::chrono::milliseconds dts;
  common::SharedBytes body;
};

std::vector<Tag> ReadFLV(const char* path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> d{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::vector<Tag> tags;
  // 13 bytes are the 9-byte FLV header and the 4-byte size field before the first tag. A file that
  // can't be opened reads as empty and also gives no tags.
  if (d.size() < 13) return tags;
  // The header stores its own length big-endian in bytes 5 to 8. With the usual 9, the first tag
  // starts at 9 + 4 = 13.
  size_t pos = ((uint32_t{d[5]} << 24) | (uint32_t{d[6]} << 16) | (uint32_t{d[7]} << 8) | d[8]) + 4;
  while (pos + 11 <= d.size()) {
    const uint32_t size = uint32_t{d[pos + 1]} << 16 | uint32_t{d[pos + 2]} << 8 | d[pos + 3];
    // The timestamp's top 8 bits come after its lower 24, so byte 7 is the most significant one.
    const uint32_t ts = (uint32_t{d[pos + 7]} << 24) | uint32_t{d[pos + 4]} << 16 | uint32_t{d[pos + 5]} << 8 |
                        d[pos + 6];
    // A tag cut off by the end of the file is dropped, and the tags before it are kept.
    if (pos + 11 + size > d.size()) break;
    tags.push_back(Tag{static_cast<uint8_t>(d[pos] & 0x1F), std::chrono::milliseconds(ts),
                       common::SharedBytes::Copy(common::ByteView(d).subspan(pos + 11, size))});
    // Skips the 11-byte tag header, the body and the 4-byte size that trails each tag: a 100-byte
    // body advances pos by 115.
    pos += 11 + size + 4;
  }
  return tags;
}

common::Task<int> Publish(std::string url, std::vector<Tag> tags) {
  // The tracks, from the sequence headers.
  TrackRef video;
  TrackRef audio;
  // The first configuration of each kind wins; later ones don't change the track. Tags that don't
  // unmarshal are passed over.
  for (const auto& t : tags) {
    const rawmessage::Message raw{6, t.dts, t.type, 0x01000000, t.body, {}};
    auto m = message::Unmarshal(raw);
    if (!m) continue;
    if (const auto* v = std::get_if<message::Video>(&*m); v && v->AVCConfig && !video) {
      common::ByteView sps, pps;
      if (message::h264FindParams(*v->AVCConfig, sps, pps)) {
        // The parameter sets are copied into owned bytes because a view owns nothing and the
        // message ends with this iteration.
        video = std::make_shared<Track>(
            Track{codecs::H264{common::Bytes(sps.begin(), sps.end()), common::Bytes(pps.begin(), pps.end())}});
      }
    }
    if (const auto* a = std::get_if<message::Audio>(&*m); a && a->AACConfig && !audio) {
      audio = std::make_shared<Track>(Track{codecs::MPEG4Audio{a->AACConfig}});
    }
  }
  Client c;
  auto u = common::ParseURL(url);
  if (!u) co_return 2;
  c.URL = *u;
  c.Publish = true;
  common::Signal ctx;
  if (auto ok = co_await c.Initialize(ctx); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().String().c_str());
    co_return 1;
  }
  Writer w;
  w.Conn = &c;
  if (video) w.Tracks.push_back(video);
  if (audio) w.Tracks.push_back(audio);
  if (auto ok = co_await w.Initialize(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().String().c_str());
    co_return 1;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& t : tags) {
    // The deadline counts from the common start, not from the previous frame, so delays in sending
    // don't add up. A deadline already past completes at once, which lets a late sender catch up.
    timer.expires_at(start + t.dts);
    co_await timer.async_wait(asio::use_awaitable);
    common::Status ok = common::Ok();
    // Packet type 1 holds coded NAL units, after 5 bytes of codec, packet type and composition
    // time. Sequence headers have type 0 and are not sent here, as the track already carries their
    // parameter sets.
    if (t.type == 9 && video && t.body.size() > 5 && t.body[1] == 1) {
      auto nalus = pelkora::h264::AVCC::Unmarshal(common::ByteView(t.body).subspan(5));
      if (!nalus) continue;
      std::vector<common::SharedBytes> au;
      for (const auto& n : *nalus) au.push_back(t.body.Sub(n));
      int32_t cts = static_cast<int32_t>((uint32_t{t.body[2]} << 16) | (uint32_t{t.body[3]} << 8) | t.body[4]);
      // The composition offset is a signed 24-bit number, so its sign has to be extended by hand:
      // 0xFFFFD8 is 16777176, less 16777216 gives -40 ms, and a DTS of 80 gives a PTS of 40.
      if (cts & 0x800000) cts -= 0x1000000;
      ok = co_await w.WriteH264(video, t.dts + std::chrono::milliseconds(cts), t.dts, std::move(au));
    } else if (t.type == 8 && audio && t.body.size() > 2 && t.body[1] == 1) {
      ok = co_await w.WriteMPEG4Audio(audio, t.dts, t.body.Slice(2));
    }
    // Tags that matched neither branch leave ok at its initial success.
    if (!ok) {
      std::fprintf(stderr, "%s\n", ok.error().String().c_str());
      co_return 1;
    }
  }
  c.Close();
  (void)co_await w.Wait();
  co_return 0;
}

void Frame(size_t track, Duration pts, Duration dts, common::ByteView bytes) {
  // The durations count nanoseconds, so dividing by 1e6 gives milliseconds: 40000000 prints as
  // 40.000.
  std::printf("{\"track\":%zu,\"pts\":%.3f,\"dts\":%.3f,\"size\":%zu,\"md5\":\"%s\"}\n", track,
              static_cast<double>(pts.count()) / 1e6, static_cast<double>(dts.count()) / 1e6, bytes.size(),
              common::HexEncode(crypto::MD5({bytes})).c_str());
}

// The client's connection with a read deadline renewed before every read.
class IdleConn : public marvoth::Conn {
 public:
  IdleConn(Client& c, int idleMs) : c_(c), idle_(idleMs) {}
  [[nodiscard]] uint64_t BytesReceived() const override { return c_.BytesReceived(); }
  [[nodiscard]] uint64_t BytesSent() const override { return c_.BytesSent(); }
  common::Task<common::Result<message::Message>> Read() override {
    // The deadline is an absolute time, so it is moved forward on each call and bounds the wait
    // for one message, not the whole session. It is set when the client's stream is a TCPStream.
    if (auto* tcp = dynamic_cast<netconn::TCPStream*>(c_.NetConn())) {
      tcp->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_));
    }
    co_return co_await c_.Read();
  }
  common::Task<common::Status> Write(message::Message m) override { co_return co_await c_.Write(std::move(m)); }

 private:
  // Held by reference: the client must outlive this object, which Play ensures by declaring it
  // first.
  Client& c_;
  int idle_;
};

common::Task<int> Play(std::string url, int idleMs) {
  Client c;
  auto u = common::ParseURL(url);
  if (!u) co_return 2;
  c.URL = *u;
  common::Signal ctx;
  if (auto ok = co_await c.Initialize(ctx); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().String().c_str());
    co_return 1;
  }
  std::printf("{\"connected\":true}\n");
  // Flushed at once so that a process reading through a pipe sees the connection before the tracks
  // are known.
  std::fflush(stdout);
  IdleConn idle(c, idleMs);
  Reader r;
  // The reader goes through the idle connection from the start, so the deadline also covers its
  // search for the tracks.
  r.Conn = &idle;
  if (auto ok = co_await r.Initialize(); !ok) {
    std::printf("{\"error\":\"%s\"}\n", std::string(ok.error().Message()).c_str());
    co_return 1;
  }
  const auto tracks = r.Tracks();
  std::string names;
  for (size_t i = 0; i < tracks.size(); ++i) {
    // The list holds each codec's index in the variant, as a string, so the numbers depend on the
    // order of its alternatives. A codec without a branch below is listed but prints no frames.
    names += std::string(i ? "," : "") + "\"" + std::to_string(tracks[i]->Codec.index()) + "\"";
    if (std::holds_alternative<codecs::H264>(tracks[i]->Codec)) {
      // The index is captured by value because the callback outlives this loop iteration.
      r.OnDataH264(tracks[i], [i](Duration pts, Duration dts, std::vector<common::SharedBytes> au) {
        // Just two units starting with an SPS (0x67 & 0x1F = 7) are skipped; a key frame that
        // carries SPS, PPS and a slice has three and is printed.
        if (au.size() == 2 && (au[0][0] & 0x1F) == 7) return common::Ok();  // the sequence header
        common::Bytes b;
        for (const auto& n : au) {
          const auto len = static_cast<uint32_t>(n.size());
          // The length is written big-endian: 300 becomes 00 00 01 2C.
          b.insert(b.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
          b.insert(b.end(), n.begin(), n.end());
        }
        Frame(i, pts, dts, b);
        return common::Ok();
      });
    } else if (std::holds_alternative<codecs::H265>(tracks[i]->Codec)) {
      r.OnDataH265(tracks[i], [i](Duration pts, Duration dts, std::vector<common::SharedBytes> au) {
        // The sequence header: parameter sets only (VPS, SPS, PPS).
        if (std::all_of(au.begin(), au.end(), [](const auto& n) {
              // H.265 keeps the unit type in bits 1 to 6 of the first byte: 0x40 >> 1 = 32 is a
              // VPS, 33 an SPS, 34 a PPS. An empty access unit also satisfies the test and prints
              // nothing.
              return !n.empty() && ((n[0] >> 1) & 0x3F) >= 32 && ((n[0] >> 1) & 0x3F) <= 34;
            })) {
          return common::Ok();
        }
        common::Bytes b;
        for (const auto& n : au) {
          const auto len = static_cast<uint32_t>(n.size());
          b.insert(b.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
          b.insert(b.end(), n.begin(), n.end());
        }
        Frame(i, pts, dts, b);
        return common::Ok();
      });
    } else if (std::holds_alternative<codecs::MPEG4Audio>(tracks[i]->Codec)) {
      r.OnDataMPEG4Audio(tracks[i], [i](Duration pts, common::SharedBytes au) {
        // Audio frames carry one time, which is printed as both PTS and DTS.
        Frame(i, pts, pts, au);
        return common::Ok();
      });
    }
  }
  std::printf("{\"tracks\":[%s]}\n", names.c_str());
  while (true) {
    auto ok = co_await r.Read();
    // An error is the loop's way out, the expected deadline included, so the exit code is 0 and
    // the caller must look at the "end" text.
    if (!ok) {
      std::printf("{\"end\":\"%s\"}\n", std::string(ok.error().Message()).c_str());
      break;
    }
  }
  co_return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  asio::io_context io;
  int rc = 2;
  if (argc == 4 && std::string_view(argv[1]) == "publish") {
    asio::co_spawn(io, Publish(argv[2], ReadFLV(argv[3])), [&rc](std::exception_ptr, int r) { rc = r; });
  } else if (argc == 4 && std::string_view(argv[1]) == "play") {
    asio::co_spawn(io, Play(argv[2], std::atoi(argv[3])), [&rc](std::exception_ptr, int r) { rc = r; });
  } else {
    std::fprintf(stderr, "usage: rtmp_client publish URL FILE.flv | play URL IDLE_MS\n");
    return 2;
  }
  // Returns once the coroutine has finished and no work is left; the completion handler has then
  // stored the result in rc.
  io.run();
  return rc;
}

}  // namespace e2e_tools::rtmp_client
