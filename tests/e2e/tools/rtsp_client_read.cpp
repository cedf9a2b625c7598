// Reads a stream with the library's RTSP client and prints what happens, one
// line each, so that a test can compare it with what the server sent:
//
//   rtsp_client_read [options] URL
//     --proto udp|tcp|multicast
//                            the only transport allowed (default: automatic)
//     --packets N            close the client after N RTP packets
//     --after-rtcp N         close the client once every media had N RTP
//                            packets after its first RTCP packet
//     --pause-after N        after N RTP packets: PAUSE, wait --pause-for
//     --pause-for S          seconds (default 1), then PLAY again
//     --read-timeout S       the client's ReadTimeout
//     --initial-udp-timeout S
//     --close-on-describe    close the client once DESCRIBE was written
//     --tls-no-verify        rtsps: accept any server certificate (test
//                            servers with self-signed certificates)
//     --tunnel http|ws       carry RTSP in an HTTP tunnel (a GET and POST
//                            pair) or in WebSocket
//
// Lines: "request METHOD URL AUTH" for every request written (the URL
// without user information; AUTH "auth" when it carries "Authorization",
// else "-"), "describe MEDIAS BASEURL", "media I TYPE CODEC CLOCKRATE",
// "setup I PROTOCOL" (then " SRTP" with the secure profile), "play",
// "rtp I SEQ PTS NTP" for every RTP packet (PTS in the format's clock rate
// or "-", NTP in nanoseconds since 1970 or "-"),
// "rtcp I", "lost N" when the client finds N RTP packets missing (UDP),
// "paused", "resumed", "error OP KIND|TEXT" for a failed request,
// and finally "end KIND|TEXT" with the error the client ended with.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "rtsplib/client.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/format.hpp"
#include "rtsplib/headers/transport.hpp"

namespace e2e_tools::rtsp_client_read {

namespace {

namespace asio = common::asio;
using namespace rivelka;

std::mutex out_mutex;

void Print(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Describe(const common::Error& e) {
  const std::string kind = e.Kind() != nullptr ? std::string(e.Kind()->message) : "-";
  return kind + "|" + e.String();
}

struct Options {
  std::optional<Protocol> proto;
  long packets = -1;
  long after_rtcp = -1;
  long pause_after = -1;
  double pause_for = 1;
  double read_timeout = 0;
  double initial_udp_timeout = 0;
  bool close_on_describe = false;
  bool tls_no_verify = false;
  Tunnel tunnel = TunnelNone;
  std::string url;
};

std::chrono::nanoseconds Seconds(double s) { return std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9)); }

template <typename T>
T Await(common::Runtime& rt, common::Task<T> t) {
  return asio::co_spawn(rt.MakeStrand(), std::move(t), asio::use_future).get();
}

}  // namespace

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value of %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--proto") {
      const std::string p = next();
      o.proto = p == "tcp" ? ProtocolTCP : p == "multicast" ? ProtocolUDPMulticast : ProtocolUDP;
    } else if (a == "--packets") {
      o.packets = std::stol(next());
    } else if (a == "--after-rtcp") {
      o.after_rtcp = std::stol(next());
    } else if (a == "--pause-after") {
      o.pause_after = std::stol(next());
    } else if (a == "--pause-for") {
      o.pause_for = std::stod(next());
    } else if (a == "--read-timeout") {
      o.read_timeout = std::stod(next());
    } else if (a == "--initial-udp-timeout") {
      o.initial_udp_timeout = std::stod(next());
    } else if (a == "--close-on-describe") {
      o.close_on_describe = true;
    } else if (a == "--tls-no-verify") {
      o.tls_no_verify = true;
    } else if (a == "--tunnel") {
      const std::string t = next();
      if (t != "http" && t != "ws") {
        std::fprintf(stderr, "unknown tunnel %s\n", t.c_str());
        return 2;
      }
      o.tunnel = t == "http" ? TunnelHTTP : TunnelWebSocket;
    } else {
      o.url = a;
    }
  }
  auto u = base::ParseURL(o.url);
  if (!u) {
    Print("end -|" + u.error().String());
    return 1;
  }

  common::Runtime rt(2);
  // What the packet receivers ask of the main thread.
  std::mutex m;
  std::condition_variable cv;
  long count = 0;
  bool want_pause = false;
  bool want_close = false;
  bool describe_written = false;
  // Per media: RTP packets after its first RTCP packet (-1: none yet).
  std::vector<long> after_rtcp;
  {
    Client c;
    c.Runtime = &rt;
    c.Scheme = u->Scheme;
    c.Host = u->Host;
    c.Protocol = o.proto;
    c.Tunnel = o.tunnel;
    c.ReadTimeout = Seconds(o.read_timeout);
    c.InitialUDPReadTimeout = Seconds(o.initial_udp_timeout);
    if (o.tls_no_verify) {
      c.TLSConfig = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
      c.TLSConfig->set_verify_mode(boost::asio::ssl::verify_none);
    }
    c.OnRequest = [&](const base::Request& req) {
      const bool auth = req.Header.contains("Authorization");
      Print("request " + req.Method + " " + (req.URL ? base::CloneWithoutCredentials(*req.URL).String() : "-") + " " +
            (auth ? "auth" : "-"));
      if (req.Method == base::Describe && o.close_on_describe) {
        std::lock_guard lock(m);
        describe_written = true;
        cv.notify_all();
      }
    };
    c.OnTransportSwitch = [](const common::Error& e) { Print("switch " + e.String()); };
    c.OnPacketsLost = [](uint64_t lost) { Print("lost " + std::to_string(lost)); };
    if (auto st = c.Start(); !st) {
      Print("end " + Describe(st.error()));
      return 1;
    }

    // Ends the client (from any thread) and reports why.
    const auto finish = [&]() {
      c.Close();
      auto st = c.Wait();
      Print("end " + (st ? std::string("-|no error") : Describe(st.error())));
    };

    if (o.close_on_describe) {
      std::thread closer([&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return describe_written; });
        lock.unlock();
        c.Close();
      });
      auto d = Await(rt, c.Describe(*u));
      closer.join();
      if (!d) Print("error DESCRIBE " + Describe(d.error()));
      finish();
      rt.Stop();
      return 0;
    }

    auto d = Await(rt, c.Describe(*u));
    if (!d) {
      Print("error DESCRIBE " + Describe(d.error()));
      finish();
      rt.Stop();
      return 0;
    }
    const auto& medias = d->Session->Medias;
    Print("describe " + std::to_string(medias.size()) + " " +
          (d->Session->BaseURL ? base::CloneWithoutCredentials(*d->Session->BaseURL).String() : "-"));
    for (size_t i = 0; i < medias.size(); ++i) {
      const auto& f = medias[i]->Formats.at(0);
      Print("media " + std::to_string(i) + " " + medias[i]->Type + " " + std::string(f->Codec()) + " " +
            std::to_string(f->ClockRate()));
    }
    for (size_t i = 0; i < medias.size(); ++i) {
      auto r = Await(rt, c.Setup(d->Session->BaseURL, medias[i], 0, 0));
      if (!r) {
        Print("error SETUP " + Describe(r.error()));
        finish();
        rt.Stop();
        return 0;
      }
      auto t = c.Transport();
      const bool secure = t.Session && t.Session->Profile == headers::TransportProfileSAVP;
      Print("setup " + std::to_string(i) + " " + (t.Session ? std::string(String(t.Session->Protocol)) : "-") +
            (secure ? " SRTP" : ""));
    }

    after_rtcp.assign(medias.size(), -1);
    for (size_t i = 0; i < medias.size(); ++i) {
      const auto media = medias[i];
      c.OnPacketRTCP(media, [&, i](const rtcp::Packet&) {
        Print("rtcp " + std::to_string(i));
        std::lock_guard lock(m);
        if (after_rtcp[i] < 0) after_rtcp[i] = 0;
      });
      for (const auto& f : media->Formats) {
        c.OnPacketRTP(media, f, [&, i, media](const rtp::Packet& pkt) {
          const auto pts = c.PacketPTS(media, pkt);
          const auto ntp = c.PacketNTP(media, pkt);
          Print("rtp " + std::to_string(i) + " " + std::to_string(pkt.SequenceNumber) + " " +
                (pts ? std::to_string(*pts) : "-") + " " +
                (ntp ? std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(ntp->time_since_epoch())
                                          .count())
                     : "-"));
          std::lock_guard lock(m);
          ++count;
          if (count == o.pause_after) want_pause = true;
          if (count == o.packets) want_close = true;
          if (after_rtcp[i] >= 0) ++after_rtcp[i];
          if (o.after_rtcp >= 0 && std::all_of(after_rtcp.begin(), after_rtcp.end(),
                                               [&](long n) { return n >= o.after_rtcp; })) {
            want_close = true;
          }
          cv.notify_all();
        });
      }
    }

    if (auto r = Await(rt, c.Play(std::nullopt)); !r) {
      Print("error PLAY " + Describe(r.error()));
      finish();
      rt.Stop();
      return 0;
    }
    Print("play");

    // The end of the client, or enough packets.
    bool ended = false;
    std::thread waiter([&] {
      (void)c.Wait();
      std::lock_guard lock(m);
      ended = true;
      cv.notify_all();
    });
    while (true) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return ended || want_close || want_pause; });
      if (ended || want_close) break;
      want_pause = false;
      lock.unlock();
      if (auto r = Await(rt, c.Pause()); !r) {
        Print("error PAUSE " + Describe(r.error()));
        break;
      }
      Print("paused");
      std::this_thread::sleep_for(Seconds(o.pause_for));
      if (auto r = Await(rt, c.Play(std::nullopt)); !r) {
        Print("error PLAY " + Describe(r.error()));
        break;
      }
      Print("resumed");
    }
    finish();
    waiter.join();
  }
  rt.Stop();
  return 0;
}

}  // namespace e2e_tools::rtsp_client_read
