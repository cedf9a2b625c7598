// A scripted RTSP server built only on the library's wire layer (messages,
// connection, header codecs), for tests against real RTSP clients (ffprobe,
// curl).
//
//   rtsp_script_server CONNECTIONS [USER PASS METHODS]
//
// Listens on a free loopback TCP port, prints "port=N" on a line, then
// serves CONNECTIONS connections one after the other, each until the client
// tears down or closes. It offers one fixed stream, G.711 u-law audio
// (payload type 0), and after PLAY sends its RTP packets interleaved in the
// connection (160 bytes every 20 ms). For every request it prints one JSON
// line with what it read: method, URL, CSeq and, for SETUP, the transports
// offered as our Transport reader understood them; at the end of each
// connection a line with the count of interleaved frames received.
//
// With USER, PASS and METHODS (a comma-separated list of "basic", "digest"
// and "sha256"), every request must carry credentials, checked as the
// library's server connection checks them (realm "ipcam", one nonce per
// connection, drawn on first use): a request without credentials gets 401
// with one challenge per method and the connection stays open; refused
// credentials get 401 and end the connection. The request's line then also
// holds "auth" with the check's error, "" when accepted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/asio.hpp"
#include "common/format.hpp"
#include "rtsplib/auth/verify.hpp"
#include "rtsplib/conn/conn.hpp"
#include "rtsplib/headers/range.hpp"
#include "rtsplib/headers/rtp_info.hpp"
#include "rtsplib/headers/session.hpp"
#include "rtsplib/headers/transport.hpp"

namespace e2e_tools::rtsp_script_server {

namespace {

using boost::asio::ip::tcp;
namespace asio = common::asio;
using namespace rivelka;

// Blocking byte streams over a TCP socket; writes may come from two threads.
class TCPStream : public common::Reader, public common::Writer {
 public:
  explicit TCPStream(tcp::socket& s) : s_(s) {}

  [[nodiscard]] common::Result<size_t> Read(std::span<uint8_t> buf) override {
    boost::system::error_code ec;
    const size_t n = s_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (n > 0) return n;
    if (ec == asio::error::eof) return common::Fail(common::ErrEOF);
    return common::Fail(ec.message());
  }

  [[nodiscard]] common::Status Write(common::ByteView data) override {
    std::lock_guard lock(mu_);
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(data.data(), data.size()), ec);
    if (ec) return common::Fail(ec.message());
    return common::Ok();
  }

 private:
  tcp::socket& s_;
  std::mutex mu_;
};

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += common::Sprintf("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Pair(const std::optional<std::array<int, 2>>& p) {
  return p ? common::Sprintf("[%d,%d]", (*p)[0], (*p)[1]) : "null";
}

std::string TransportJSON(const headers::Transport& t) {
  return common::Sprintf(
      R"({"profile":%s,"protocol":%s,"delivery":%s,"interleaved":%s,"client_port":%s,"mode":%s})",
      JSONString(t.Profile == headers::TransportProfileSAVP ? "SAVP" : "AVP"),
      JSONString(t.Protocol == headers::TransportProtocolTCP ? "TCP" : "UDP"),
      t.Delivery ? JSONString(*t.Delivery == headers::TransportDeliveryMulticast ? "multicast" : "unicast")
                 : std::string("null"),
      Pair(t.InterleavedIDs), Pair(t.ClientPorts), t.Mode ? JSONString(headers::String(*t.Mode)) : "null");
}

void Emit(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

constexpr const char* kSDP =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=Scripted\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=control:trackID=0\r\n";

constexpr uint32_t kSSRC = 0x5EED1234;

// Sends G.711 packets as interleaved frames on channel `channel` until stopped.
void SendMedia(conn::Conn& c, int channel, const std::atomic<bool>& stop) {
  std::vector<uint8_t> scratch(4 + 12 + 160);
  base::InterleavedFrame fr{channel, common::Bytes(12 + 160, 0xff)};  // 0xff: u-law silence
  for (uint16_t seq = 0; !stop.load() && seq < 1500; ++seq) {
    const uint32_t ts = seq * 160u;
    auto& p = fr.Payload;
    p[0] = 0x80;  // version 2
    p[1] = 0;     // payload type 0
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(kSSRC >> (24 - 8 * i));
    if (!c.WriteInterleavedFrame(fr, scratch)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct AuthSettings {
  std::string user;
  std::string pass;
  std::vector<auth::VerifyMethod> methods;
};

std::optional<AuthSettings> g_auth;

void Serve(tcp::socket& sock) {
  std::string nonce;  // the connection's Digest nonce
  TCPStream stream(sock);
  conn::Conn c(stream, stream);
  std::atomic<bool> stop{false};
  std::thread sender;
  int frames = 0;
  int channel = 0;
  std::string read_error;

  while (true) {
    auto m = c.Read();
    if (!m) {
      read_error = std::string(m.error().Message());
      break;
    }
    if (std::holds_alternative<base::InterleavedFrame*>(*m)) {
      ++frames;
      continue;
    }
    auto* req = std::get_if<base::Request>(&*m);
    if (req == nullptr) {
      read_error = "unexpected response";
      break;
    }
    const std::string url = req->URL ? req->URL->String() : "*";
    base::Response res{base::StatusOK, "", {}, {}};
    if (auto it = req->Header.find("CSeq"); it != req->Header.end()) res.Header["CSeq"] = it->second;
    std::string extra;
    bool teardown = false;
    bool refused = false;

    if (g_auth) {
      // The nonce is drawn before the first challenge goes out, so that the
      // credentials answering it are checked against the same nonce.
      if (auto ok = auth::EnsureNonce(nonce); !ok) {
        read_error = std::string(ok.error().Message());
        break;
      }
      auto ok = auth::Verify(*req, g_auth->user, g_auth->pass, g_auth->methods, "ipcam", nonce);
      extra = ",\"auth\":" + JSONString(ok ? "" : ok.error().Message());
      if (!ok) {
        res.StatusCode = base::StatusUnauthorized;
        if (req->Header.find("Authorization") == req->Header.end()) {
          res.Header["WWW-Authenticate"] = auth::GenerateWWWAuthenticate(g_auth->methods, "ipcam", nonce);
        } else {
          refused = true;
        }
      }
    }

    if (res.StatusCode == base::StatusUnauthorized) {
      // answered with the challenge or the refusal alone
    } else if (req->Method == base::Options) {
      res.Header["Public"] = {"OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER"};
    } else if (req->Method == base::Describe) {
      res.Header["Content-Base"] = {url + "/"};
      res.Header["Content-Type"] = {"application/sdp"};
      const std::string_view sdp = kSDP;
      res.Body.assign(sdp.begin(), sdp.end());
    } else if (req->Method == base::Setup) {
      headers::Transports offers;
      auto ok = offers.Unmarshal(req->Header["Transport"]);
      if (!ok) {
        extra += ",\"transport_error\":" + JSONString(ok.error().Message());
        res.StatusCode = base::StatusBadRequest;
      } else {
        std::string list;
        const headers::Transport* tcp_offer = nullptr;
        for (const auto& t : offers) {
          list += (list.empty() ? "" : ",") + TransportJSON(t);
          if (tcp_offer == nullptr && t.Protocol == headers::TransportProtocolTCP) tcp_offer = &t;
        }
        extra += ",\"transports\":[" + list + "]";
        if (tcp_offer == nullptr) {
          res.StatusCode = base::StatusUnsupportedTransport;
        } else {
          headers::Transport th;
          th.Protocol = headers::TransportProtocolTCP;
          th.Delivery = headers::TransportDeliveryUnicast;
          th.InterleavedIDs = tcp_offer->InterleavedIDs ? tcp_offer->InterleavedIDs : std::array<int, 2>{0, 1};
          th.SSRC = kSSRC;
          channel = (*th.InterleavedIDs)[0];
          res.Header["Transport"] = th.Marshal();
          res.Header["Session"] = headers::Session{"12345678", 60}.Marshal();
        }
      }
    } else if (req->Method == base::Play) {
      res.Header["Session"] = headers::Session{"12345678", std::nullopt}.Marshal();
      res.Header["Range"] = headers::Range{headers::RangeNPT{}, std::nullopt}.Marshal();
      res.Header["RTP-Info"] = headers::RTPInfo{{url + "/trackID=0", 0, 0}}.Marshal();
    } else if (req->Method == base::Teardown) {
      teardown = true;
    } else if (req->Method != base::GetParameter) {
      res.StatusCode = base::StatusNotImplemented;
    }

    const auto cseq = req->Header.find("CSeq");
    Emit(common::Sprintf(R"({"method":%s,"url":%s,"cseq":%s%s})", JSONString(req->Method), JSONString(url),
                         JSONString(cseq != req->Header.end() && !cseq->second.empty() ? cseq->second[0] : ""),
                         extra));
    if (auto ok = c.WriteResponse(res); !ok) {
      read_error = std::string(ok.error().Message());
      break;
    }
    if (req->Method == base::Play && !sender.joinable()) {
      sender = std::thread([&c, channel, &stop] { SendMedia(c, channel, stop); });
    }
    if (teardown || refused) break;
  }
  stop = true;
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  if (sender.joinable()) sender.join();
  Emit(common::Sprintf(R"({"end":true,"frames_received":%d,"error":%s})", frames, JSONString(read_error)));
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: rtsp_script_server CONNECTIONS [USER PASS METHODS]\n");
    return 2;
  }
  const int connections = std::atoi(argv[1]);
  if (argc == 5) {
    g_auth = AuthSettings{argv[2], argv[3], {}};
    std::string_view list = argv[4];
    while (!list.empty()) {
      const std::string_view word = list.substr(0, list.find(','));
      list.remove_prefix(std::min(list.size(), word.size() + 1));
      if (word == "basic") {
        g_auth->methods.push_back(auth::VerifyMethodBasic);
      } else if (word == "digest") {
        g_auth->methods.push_back(auth::VerifyMethodDigestMD5);
      } else if (word == "sha256") {
        g_auth->methods.push_back(auth::VerifyMethodDigestSHA256);
      } else {
        std::fprintf(stderr, "unknown method %s\n", std::string(word).c_str());
        return 2;
      }
    }
  }
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Emit(common::Sprintf("port=%d", acceptor.local_endpoint().port()));
  for (int i = 0; i < connections; ++i) {
    tcp::socket sock(ctx);
    acceptor.accept(sock);
    Serve(sock);
  }
  return 0;
}

}  // namespace e2e_tools::rtsp_script_server
