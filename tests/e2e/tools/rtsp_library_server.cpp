// A program on the library's RTSP server with a scripted handler, for tests
// against real RTSP clients (curl, ffprobe, openssl s_client).
//
//   rtsp_library_server [--auth USER:PASS:METHODS] [--tls CERT KEY] [--clip IN.mp4] [--udp]
//                       [--publish] [--report-period-ms N] [--address HOST:PORT]
//                       [--multicast RANGE RTP_PORT]
//
// Listens on a free loopback TCP port, prints "port=N" on a line (and with
// --udp "udp=P", the RTP port of the UDP pair, on the next), and runs
// until it gets SIGTERM or SIGINT. DESCRIBE is answered with a fixed SDP
// (one G.711 u-law audio track) given as the response body; with --clip, a
// stream of the clip's H.264 video and AAC audio is served instead
// (DESCRIBE, SETUP, PLAY and PAUSE), its samples packetised and written in
// real time, looping. --udp adds the UDP listeners (free ports); --multicast
// the multicast range and its ports (RTP_PORT and the next); --address
// listens there instead of a free loopback port. With --publish, ANNOUNCE,
// SETUP and RECORD are accepted too, and each recording session counts what
// reaches its packet callbacks (printed when it ends). --report-period-ms
// sets the period of the RTCP reports. With --auth
// (METHODS a comma-separated list of "basic" and "digest"), DESCRIBE needs
// credentials, checked by the connection with those methods: a request
// without credentials is challenged, refused credentials end the
// connection. With --tls the listener speaks TLS with that certificate and
// key.
//
// Every request read, every connection and session that ends and every
// packet a stream could not queue for a session print one JSON line:
//   {"event":"request","method":"DESCRIBE","url":"rtsp://..."}
//   {"event":"request","method":"SETUP","url":"rtsp://...","transport":"RTP/SAVP;...","keymgmt":true}
//   {"event":"conn_closed","error":"authentication error"}
//   {"event":"session_closed","error":"torn down by 127.0.0.1:40000"}
//   {"event":"response","status":200,"transport":"RTP/AVP;multicast;destination=..."}
//   {"event":"recorded","packets":412,"ntp_packets":410,"video_frames":100,"audio_aus":188}
//   {"event":"lost","count":2}
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <any>
#include <atomic>
#include <map>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/format.hpp"
#include "common/runtime.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/formats/mp4/io.hpp"
#include "medialib/formats/pmp4/presentation.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/rtph264/encoder.hpp"
#include "rtsplib/format/rtpmpeg4audio/decoder.hpp"
#include "rtsplib/format/rtpmpeg4audio/encoder.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server/conn.hpp"
#include "rtsplib/server/server.hpp"
#include "rtsplib/server/session.hpp"
#include "rtsplib/server/stream.hpp"
#include "rtsplib/server/test_util.hpp"

namespace e2e_tools::rtsp_library_server {

namespace {

using namespace rivelka;

const std::string kSDP =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Scripted\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 0\r\na=control:trackID=0\r\n";

std::mutex out_mutex;

void PrintLine(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Options {
  std::string user;
  std::string pass;
  std::vector<auth::VerifyMethod> methods;
  std::string cert;
  std::string key;
  std::string clip;
  bool udp = false;
  bool publish = false;
  int report_period_ms = 0;
  std::string address = "127.0.0.1:0";
  std::string multicast_range;
  int multicast_port = 0;
};

// Sequence numbers from 0 instead of a random start: they do not wrap during
// a test (at about 150 packets a second, not for seven minutes). GStreamer
// does not take the rollover counter of the MIKEY message, so a reader that
// starts after a wrap could not authenticate the stream's SRTP packets.
template <typename E>
void StartNumberingAtZero(E& e) {
  e.InitialSequenceNumber = 0;
  if (auto ok = e.Init(); !ok) std::abort();
}

// What a recording session's callbacks got.
struct Recorded {
  std::mutex mutex;
  uint64_t packets = 0;
  uint64_t ntp_packets = 0;
  uint64_t video_frames = 0;
  uint64_t audio_aus = 0;
  std::map<std::shared_ptr<format::Format>, std::unique_ptr<format::rtpmpeg4audio::Decoder>> decoders;
};

// An even port P such that UDP ports P and P+1 are free on loopback now.
int FreeUDPPair() {
  boost::asio::io_context ctx;
  for (int i = 0; i < 100; ++i) {
    boost::asio::ip::udp::socket a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const int port = a.local_endpoint().port();
    if (port % 2 != 0 || port > 65000) continue;
    boost::system::error_code ec;
    boost::asio::ip::udp::socket b(ctx);
    b.open(boost::asio::ip::udp::v4());
    b.bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port + 1)}, ec);
    if (!ec) return port;
  }
  return 0;
}

// A clip's samples as RTP packets, written to the stream in real time.
class ClipFeeder {
 public:
  bool Load(const std::string& path, std::shared_ptr<description::Session>& desc) {
    std::ifstream in(path, std::ios::binary);
    file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The samples' loaders read through the source: it lives as long as they.
    src_ = std::make_unique<pelkora::mp4::BytesReader>(file_);
    if (!presentation_.Unmarshal(*src_)) return false;
    desc = std::make_shared<description::Session>();
    for (const auto& t : presentation_.Tracks) {
      auto m = std::make_shared<description::Media>();
      if (const auto* h = std::get_if<pelkora::mp4::codecs::H264>(&t.Codec)) {
        auto f = std::make_shared<format::H264>();
        f->PayloadTyp = 96;
        f->PacketizationMode = 1;
        f->SafeSetParams(common::SharedBytes::Copy(h->SPS), common::SharedBytes::Copy(h->PPS));
        m->Type = "video";
        m->Formats = {f};
        h264_ = f->CreateEncoder().value();
        StartNumberingAtZero(*h264_);
        video_ = m;
        video_scale_ = t.TimeScale;
      } else if (const auto* a = std::get_if<pelkora::mp4::codecs::MPEG4Audio>(&t.Codec)) {
        auto f = std::make_shared<format::MPEG4Audio>();
        f->PayloadTyp = 97;
        f->ProfileLevelID = 1;
        f->Config = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>(a->Config);
        f->SizeLength = 13;
        f->IndexLength = 3;
        f->IndexDeltaLength = 3;
        m->Type = "audio";
        m->Formats = {f};
        aac_ = f->CreateEncoder().value();
        StartNumberingAtZero(*aac_);
        audio_ = m;
        audio_scale_ = t.TimeScale;
        audio_rate_ = a->Config.SampleRate;
      } else {
        continue;
      }
      desc->Medias.push_back(m);
    }
    return video_ != nullptr;
  }

  void Start(std::shared_ptr<ServerStream> stream) {
    stream_ = std::move(stream);
    thread_ = std::thread([this] { Run(); });
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    double dts;  // seconds
    const pelkora::pmp4::Track* track;
    const pelkora::pmp4::Sample* sample;
    int64_t dts_units;
  };

  void Run() {
    std::vector<Entry> entries;
    double clip_length = 0;
    for (const auto& t : presentation_.Tracks) {
      int64_t dts = t.TimeOffset;
      for (const auto& smp : t.Samples) {
        entries.push_back({static_cast<double>(dts) / t.TimeScale, &t, &smp, dts});
        dts += smp.Duration;
      }
      clip_length = std::max(clip_length, static_cast<double>(dts) / t.TimeScale);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.dts < b.dts; });
    const auto start = std::chrono::steady_clock::now();
    for (int loop = 0; !stop_; ++loop) {
      for (const auto& e : entries) {
        if (stop_) return;
        const double at = loop * clip_length + e.dts;
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(at)));
        auto payload = e.sample->GetPayload();
        if (!payload) continue;
        if (std::holds_alternative<pelkora::mp4::codecs::H264>(e.track->Codec)) {
          auto nalus = pelkora::h264::AVCC::Unmarshal(*payload);
          if (!nalus) continue;
          format::rtph264::AccessUnit au;
          for (auto n : *nalus) au.push_back(payload->Sub(n));
          auto pkts = h264_->Encode(au);
          const double pts = at + static_cast<double>(e.sample->PTSOffset) / video_scale_;
          const auto ts = static_cast<uint32_t>(static_cast<int64_t>(pts * 90000));
          for (auto& p : *pkts) {
            p.Timestamp += ts;
            (void)stream_->WritePacketRTP(video_, p);
          }
        } else {
          auto pkts = aac_->Encode(format::rtpmpeg4audio::AccessUnits{*payload});
          if (!pkts) continue;
          const auto ts = static_cast<uint32_t>(static_cast<int64_t>(at * audio_rate_));
          for (auto& p : *pkts) {
            p.Timestamp += ts;
            (void)stream_->WritePacketRTP(audio_, p);
          }
        }
      }
    }
  }

  common::Bytes file_;
  std::unique_ptr<pelkora::mp4::BytesReader> src_;
  pelkora::pmp4::Presentation presentation_;
  std::unique_ptr<format::rtph264::Encoder> h264_;
  std::unique_ptr<format::rtpmpeg4audio::Encoder> aac_;
  std::shared_ptr<description::Media> video_;
  std::shared_ptr<description::Media> audio_;
  uint32_t video_scale_ = 90000;
  uint32_t audio_scale_ = 48000;
  int audio_rate_ = 48000;
  std::shared_ptr<ServerStream> stream_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--auth" && i + 1 < argc) {
      const std::string v = argv[++i];
      const size_t c1 = v.find(':');
      const size_t c2 = v.find(':', c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos) return false;
      o.user = v.substr(0, c1);
      o.pass = v.substr(c1 + 1, c2 - c1 - 1);
      std::string rest = v.substr(c2 + 1) + ",";
      for (size_t p = 0, q; (q = rest.find(',', p)) != std::string::npos; p = q + 1) {
        const std::string m = rest.substr(p, q - p);
        if (m == "basic") o.methods.push_back(auth::VerifyMethodBasic);
        if (m == "digest") o.methods.push_back(auth::VerifyMethodDigestMD5);
      }
    } else if (a == "--tls" && i + 2 < argc) {
      o.cert = argv[++i];
      o.key = argv[++i];
    } else if (a == "--clip" && i + 1 < argc) {
      o.clip = argv[++i];
    } else if (a == "--udp") {
      o.udp = true;
    } else if (a == "--publish") {
      o.publish = true;
    } else if (a == "--report-period-ms" && i + 1 < argc) {
      o.report_period_ms = std::atoi(argv[++i]);
    } else if (a == "--address" && i + 1 < argc) {
      o.address = argv[++i];
    } else if (a == "--multicast" && i + 2 < argc) {
      o.multicast_range = argv[++i];
      o.multicast_port = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int Main(int argc, char** argv) {
  Options opts;
  if (!ParseArgs(argc, argv, opts)) {
    std::fprintf(stderr,
                 "usage: %s [--auth USER:PASS:METHODS] [--tls CERT KEY] [--clip IN.mp4] [--udp] [--publish] "
                 "[--report-period-ms N] [--address HOST:PORT] [--multicast RANGE RTP_PORT]\n",
                 argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  common::Runtime runtime(2);
  Server s;
  s.Runtime = &runtime;
  s.RTSPAddress = opts.address;
  if (!opts.methods.empty()) s.AuthMethods = opts.methods;
  if (opts.udp) {
    const int p = FreeUDPPair();
    // The host of the RTSP address (all addresses when it has none).
    const std::string host = opts.address.substr(0, opts.address.rfind(':'));
    s.UDPRTPAddress = host + ":" + std::to_string(p);
    s.UDPRTCPAddress = host + ":" + std::to_string(p + 1);
  }
  if (!opts.multicast_range.empty()) {
    s.MulticastIPRange = opts.multicast_range;
    s.MulticastRTPPort = opts.multicast_port;
    s.MulticastRTCPPort = opts.multicast_port + 1;
  }
  if (opts.report_period_ms > 0) {
    detail::ServerTestAccess::SetReportPeriods(s, std::chrono::milliseconds(opts.report_period_ms));
  }
  s.Handler.OnResponse = [](ServerConn*, const base::Response& res) {
    std::string extra;
    if (auto it = res.Header.find("Transport"); it != res.Header.end() && !it->second.empty()) {
      extra = common::Sprintf(R"(,"transport":%q)", it->second[0]);
    }
    PrintLine(common::Sprintf(R"({"event":"response","status":%d%s})", res.StatusCode, extra));
  };
  ClipFeeder feeder;
  std::shared_ptr<description::Session> clip_desc;
  if (!opts.clip.empty() && !feeder.Load(opts.clip, clip_desc)) {
    std::fprintf(stderr, "cannot read the clip %s\n", opts.clip.c_str());
    return 1;
  }
  std::shared_ptr<ServerStream> stream;
  if (!opts.cert.empty()) {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(opts.cert);
    ctx->use_private_key_file(opts.key, boost::asio::ssl::context::pem);
    s.TLSConfig = ctx;
  }

  s.Handler.OnRequest = [](ServerConn*, const base::Request& req) {
    std::string extra;
    if (auto it = req.Header.find("Transport"); it != req.Header.end() && !it->second.empty()) {
      extra += common::Sprintf(R"(,"transport":%q)", it->second[0]);
    }
    if (req.Header.count("KeyMgmt") != 0) extra += R"(,"keymgmt":true)";
    PrintLine(common::Sprintf(R"({"event":"request","method":%q,"url":%q%s})", req.Method,
                              req.URL ? req.URL->String() : std::string("*"), extra));
  };
  s.Handler.OnConnClose = [](ServerHandlerOnConnCloseCtx ctx) -> common::Task<void> {
    PrintLine(common::Sprintf(R"({"event":"conn_closed","error":%q})", ctx.Error.Message()));
    co_return;
  };
  s.Handler.OnDescribe = [&opts, &stream](ServerHandlerOnDescribeCtx ctx) -> common::Task<ServerStreamAnswer> {
    ServerStreamAnswer a;
    if (!opts.user.empty() && !ctx.Conn->VerifyCredentials(*ctx.Request, opts.user, opts.pass)) {
      a.Response.StatusCode = base::StatusUnauthorized;
      a.Error = liberrors::ErrServerAuth{};
      co_return a;
    }
    a.Response.StatusCode = base::StatusOK;
    if (stream) {
      a.Stream = stream;
    } else {
      a.Response.Body = common::Bytes(kSDP.begin(), kSDP.end());
    }
    co_return a;
  };
  if (clip_desc || opts.publish) {
    s.Handler.OnSetup = [&stream](ServerHandlerOnSetupCtx ctx) -> common::Task<ServerStreamAnswer> {
      ServerStreamAnswer a;
      a.Response.StatusCode = base::StatusOK;
      if (ctx.Session->State() != ServerSessionStatePreRecord) a.Stream = stream;
      if (!a.Stream && ctx.Session->State() != ServerSessionStatePreRecord) a.Response.StatusCode = base::StatusNotFound;
      co_return a;
    };
    auto ok200 = [](auto) -> common::Task<ServerAnswer> {
      ServerAnswer a;
      a.Response.StatusCode = base::StatusOK;
      co_return a;
    };
    s.Handler.OnPlay = ok200;
    s.Handler.OnPause = ok200;
    if (opts.publish) {
      s.Handler.OnAnnounce = ok200;
      s.Handler.OnRecord = [](ServerHandlerOnRecordCtx ctx) -> common::Task<ServerAnswer> {
        auto rec = std::make_shared<Recorded>();
        ServerSession* ss = ctx.Session;
        ss->SetUserData(rec);
        ss->OnPacketRTPAny([rec, ss](const std::shared_ptr<description::Media>& m,
                                     const std::shared_ptr<format::Format>& f, const rtp::Packet& p) {
          std::lock_guard lock(rec->mutex);
          ++rec->packets;
          if (ss->PacketNTP(m, p)) ++rec->ntp_packets;
          if (m->Type == "video") {
            if (p.Marker) ++rec->video_frames;
            return;
          }
          if (const auto* aac = dynamic_cast<const format::MPEG4Audio*>(f.get())) {
            auto& dec = rec->decoders[f];
            if (!dec) dec = aac->CreateDecoder().value();
            if (auto aus = dec->Decode(p)) rec->audio_aus += aus->size();
          }
        });
        ServerAnswer a;
        a.Response.StatusCode = base::StatusOK;
        co_return a;
      };
      s.Handler.OnPacketsLost = [](const ServerHandlerOnPacketsLostCtx& ctx) {
        PrintLine(common::Sprintf(R"({"event":"lost","count":%d})", ctx.Lost));
      };
    }
    s.Handler.OnSessionClose = [](ServerHandlerOnSessionCloseCtx ctx) -> common::Task<void> {
      if (const auto* rec = std::any_cast<std::shared_ptr<Recorded>>(&ctx.Session->UserData())) {
        std::lock_guard lock((*rec)->mutex);
        PrintLine(common::Sprintf(
            R"({"event":"recorded","packets":%d,"ntp_packets":%d,"video_frames":%d,"audio_aus":%d})",
            (*rec)->packets, (*rec)->ntp_packets, (*rec)->video_frames, (*rec)->audio_aus));
      }
      PrintLine(common::Sprintf(R"({"event":"session_closed","error":%q})", ctx.Error.Message()));
      co_return;
    };
    s.Handler.OnStreamWriteError = [](const ServerHandlerOnStreamWriteErrorCtx& ctx) {
      PrintLine(common::Sprintf(R"({"event":"write_error","error":%q})", ctx.Error.Message()));
    };
  }

  if (auto ok = s.Start(); !ok) {
    std::fprintf(stderr, "start: %s\n", std::string(ok.error().Message()).c_str());
    return 1;
  }
  if (clip_desc) {
    stream = std::make_shared<ServerStream>();
    stream->Server = &s;
    stream->Desc = clip_desc;
    if (auto ok = stream->Initialize(); !ok) {
      std::fprintf(stderr, "stream: %s\n", std::string(ok.error().Message()).c_str());
      return 1;
    }
    feeder.Start(stream);
  }
  PrintLine(common::Sprintf("port=%d", s.NetListener()->Addr().port()));
  if (opts.udp) PrintLine(common::Sprintf("udp=%d", *ExtractPort(s.UDPRTPAddress)));

  int sig = 0;
  sigwait(&signals, &sig);
  feeder.Stop();
  if (stream) stream->Close();
  s.Close();
  return 0;
}

}  // namespace e2e_tools::rtsp_library_server
