// The engines of a server's connections and sessions, in memory, behind a
// handler that answers at once: what the engines' tests and fuzz targets
// feed requests, interleaved frames and the time to. No socket, task or
// timer; the clock is a common::ManualClock.
//
//   testing::EngineServer srv;
//   auto& c = srv.Connect();
//   auto r = srv.Do(c, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
//   auto fed = srv.Feed(c, bytes, base::testing::EveryByte(bytes.size()));
//   srv.Advance(60s);                          // time-outs of the sessions
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "rtsplib/base/parser.hpp"
#include "rtsplib/base/reader_test_util.hpp"
#include "rtsplib/conn/conn.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/media_receive.hpp"
#include "rtsplib/server/engine.hpp"
#include "rtsplib/server/session_engine.hpp"
#include "rtsplib/server/stream.hpp"
#include "rtsplib/wrapped_srtp_context.hpp"

namespace rivelka::testing {

// A stream of an H.264 video media (payload type 96) and a G.711 audio
// media (0).
inline std::shared_ptr<description::Session> TwoMediaDescription() {
  auto desc = std::make_shared<description::Session>();
  auto video = std::make_shared<description::Media>();
  video->Type = "video";
  auto h264 = std::make_shared<format::H264>();
  h264->PayloadTyp = 96;
  h264->PacketizationMode = 1;
  video->Formats = {h264};
  auto audio = std::make_shared<description::Media>();
  audio->Type = "audio";
  auto pcmu = std::make_shared<format::G711>();
  pcmu->MULaw = true;
  pcmu->SampleRate = 8000;
  pcmu->ChannelCount = 1;
  audio->Formats = {pcmu};
  desc->Medias = {video, audio};
  return desc;
}

// The error text of a reply ("" when it has none).
inline std::string ErrorText(const detail::ServerReply& r) { return r.Error ? std::string(r.Error->Message()) : ""; }

// Requests of the tests.
inline std::string SetupRequest(const std::string& url, const std::string& transport, const std::string& extra = "") {
  return "SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: " + transport + "\r\n" + extra + "\r\n";
}
inline std::string WithSession(const std::string& method, const std::string& url, const std::string& id) {
  return method + " " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + id + "\r\n\r\n";
}
// The id of the session a reply names ("" when none).
inline std::string SessionIDOf(const detail::ServerReply& r) {
  auto it = r.Response.Header.find("Session");
  if (it == r.Response.Header.end() || it->second.empty()) return "";
  return it->second[0].substr(0, 32);
}
inline const std::string kTrack0 = "rtsp://127.0.0.1/cam/trackID=0";
inline const std::string kTrack1 = "rtsp://127.0.0.1/cam/trackID=1";
// A publisher's description: an H.264 video and a G.711 audio media.
inline const std::string kPublishSDP =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Pub\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=1\r\n";
inline std::string Announce(const std::string& sdp,
                            const std::string& content_type = "Content-Type: application/sdp\r\n") {
  return "ANNOUNCE rtsp://127.0.0.1/pub RTSP/1.0\r\nCSeq: 1\r\n" + content_type +
         "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// A request read from its text.
inline base::Request Req(std::string_view text) {
  base::RequestParser p;
  size_t used = 0;
  auto done = p.Parse(common::AsBytes(text), used);
  if (!done || !*done) throw std::runtime_error("bad request text in test");
  return p.Take();
}

class EngineServer {
 public:
  using Callback = detail::ServerSessionEngine::Callback;

  // A set-up media as the session's port makes it: the receive step, with a
  // receiver for each format of a media the session receives.
  class Media final : public detail::ReceiveMedia {
   public:
    Media(const detail::SessionMediaPlan& plan, bool receives, bool udp, common::SteadyTime now,
          std::vector<std::string>* errors, uint64_t* lost)
        : plan_(plan), receives_(receives), errors_(errors), lost_(lost) {
      SetPeerReports(receives ? PeerReports::Sender : PeerReports::Reception);
      SRTPIn = plan.SRTPIn;
      for (const auto& f : plan.Media->Formats) {
        const uint8_t pt = f->PayloadType();
        auto it = plan.LocalSSRCs.find(pt);
        formats_.push_back(
            std::make_unique<Format>(f, it == plan.LocalSSRCs.end() ? 0 : it->second, receives, udp, now));
        AddFormat(pt, formats_.back().get());
      }
    }
    [[nodiscard]] const detail::SessionMediaPlan& Plan() const noexcept { return plan_; }
    [[nodiscard]] bool Receives() const noexcept { return receives_; }
    // Every packet received in order goes to `f`.
    void OnPackets(const OnPacketRTPFunc& f) {
      for (auto& fm : formats_) fm->OnPacketRTP = f;
    }

   private:
    class Format final : public detail::ReceiveFormat {
     public:
      Format(std::shared_ptr<format::Format> f, uint32_t ssrc, bool receives, bool udp, common::SteadyTime now)
          : ReceiveFormat(f, ssrc) {
        if (!receives) return;
        auto r = std::make_unique<rtpreceiver::Receiver>();
        r->ClockRate = f->ClockRate();
        r->LocalSSRC = ssrc;
        r->UnrealiableTransport = udp;
        r->Period = std::chrono::seconds(10);
        (void)r->Initialize(now);
        SetReceiver(std::move(r));
      }
    };
    void OnDecodeError(const common::Error& e) override {
      if (errors_ != nullptr) errors_->emplace_back(e.Message());
    }
    void OnPacketsLost(uint64_t n) override {
      if (lost_ != nullptr) *lost_ += n;
    }

    detail::SessionMediaPlan plan_;
    bool receives_;
    std::vector<std::string>* errors_;
    uint64_t* lost_;
    std::vector<std::unique_ptr<Format>> formats_;
  };

  struct Session;

  struct Conn {
    Conn(const detail::ServerEngineSettings& s, uint64_t id, std::string ip, int port, Tunnel t)
        : ID(id), IP(std::move(ip)), Port(port), Through(t), Engine(s) {}
    uint64_t ID;
    std::string IP;
    int Port;
    Tunnel Through;
    detail::ServerConnEngine Engine;
    Session* Linked = nullptr;
    // Why it ended; nothing while it is open.
    std::optional<std::string> Closed;
  };

  // What a session's engine had its port do, in order, and what it holds.
  class Port final : public detail::ServerSessionPort {
   public:
    Port(EngineServer* srv, Session* ss) : srv_(srv), ss_(ss) {}

    const description::Session& StreamDescription(const ServerStream& st) override { return *st.Desc; }
    std::optional<detail::StreamMediaInfo> StreamMedia(const ServerStream&,
                                                       const std::shared_ptr<description::Media>& m) override {
      auto it = srv_->StreamMedias.find(m);
      if (it == srv_->StreamMedias.end()) return std::nullopt;
      return it->second;
    }
    std::map<uint8_t, uint32_t> NewLocalSSRCs(const std::vector<uint32_t>& existing,
                                              const description::Media& m) override {
      std::map<uint8_t, uint32_t> out;
      for (const auto& f : m.Formats) {
        uint32_t ssrc = 1000;
        while (std::find(existing.begin(), existing.end(), ssrc) != existing.end() || Used(out, ssrc)) ++ssrc;
        out[f->PayloadType()] = ssrc;
      }
      return out;
    }
    common::Result<std::shared_ptr<WrappedSRTPContext>> NewSRTPContext(
        const std::map<uint8_t, uint32_t>& local_ssrcs) override {
      auto ctx = std::make_shared<WrappedSRTPContext>();
      ctx->Key.assign(SRTPKeyLength, 0x42);
      for (const auto& [pt, ssrc] : local_ssrcs) ctx->SSRCs.push_back(ssrc);
      if (auto ok = ctx->Initialize(); !ok) return common::Fail(ok.error());
      return ctx;
    }
    common::Status ReaderAdd(const std::shared_ptr<ServerStream>&, const SessionTransport& t,
                             std::optional<std::array<int, 2>> ports) override {
      Log.push_back("ReaderAdd " + std::string(String(t.Protocol)) +
                    (ports ? " " + std::to_string((*ports)[0]) + "-" + std::to_string((*ports)[1]) : ""));
      return srv_->ReaderAddResult;
    }
    std::optional<detail::MulticastGroupInfo> MulticastGroup(const ServerStream&,
                                                             const std::shared_ptr<description::Media>&) override {
      return detail::MulticastGroupInfo{"239.255.42.1", 18002, 18003};
    }
    common::Status AddMedia(const detail::SessionMediaPlan& plan) override {
      const auto& e = *ss_->Engine;
      const bool receives = e.Recording() || plan.Media->IsBackChannel;
      const bool udp = e.Transport() && e.Transport()->Protocol != ProtocolTCP;
      Log.push_back("AddMedia");
      ss_->Medias.push_back(
          std::make_unique<Media>(plan, receives, udp, srv_->Clock.Now(), &ss_->DecodeErrors, &ss_->Lost));
      ss_->Medias.back()->OnPackets([ss = ss_](const rtp::Packet& p) { ss->Received.push_back(p.SequenceNumber); });
      return common::Ok();
    }
    common::Status CreateWriter(int queue_size) override {
      Log.push_back("CreateWriter " + std::to_string(queue_size));
      ss_->Writer = true;
      return common::Ok();
    }
    void DestroyWriter() override {
      Log.push_back("DestroyWriter");
      ss_->Writer = false;
      ss_->WriterStarted = false;
    }
    void StartWriterNow() override {
      Log.push_back("StartWriter");
      ss_->WriterStarted = ss_->Writer;
    }
    common::Status StartMedias() override {
      Log.push_back("StartMedias");
      return srv_->StartResult;
    }
    void StopMedias() override { Log.push_back("StopMedias"); }
    void TimeDecoder(bool on) override { Log.push_back(on ? "TimeDecoder on" : "TimeDecoder off"); }
    void TouchUDP() override { ss_->LastUDP = srv_->Clock.Now(); }
    void ReaderSetActive() override { Log.push_back("ReaderSetActive"); }
    void ReaderSetInactive() override { Log.push_back("ReaderSetInactive"); }
    std::optional<headers::RTPInfoEntry> RTPInfo(const ServerStream&, const std::shared_ptr<description::Media>& m,
                                                 ntp::Time) override {
      auto it = srv_->RTPInfoEntries.find(m);
      if (it == srv_->RTPInfoEntries.end()) return std::nullopt;
      return it->second;
    }
    void Changed() override {}

    std::vector<std::string> Log;

   private:
    static bool Used(const std::map<uint8_t, uint32_t>& m, uint32_t ssrc) {
      for (const auto& [pt, s] : m) {
        if (s == ssrc) return true;
      }
      return false;
    }
    EngineServer* srv_;
    Session* ss_;
  };

  struct Session {
    std::string AuthorIP;
    std::unique_ptr<Port> P;
    std::unique_ptr<detail::ServerSessionEngine> Engine;
    std::vector<Conn*> Conns;
    std::vector<std::unique_ptr<Media>> Medias;
    bool Writer = false;
    bool WriterStarted = false;
    common::SteadyTime LastUDP{};
    std::vector<uint16_t> Received;  // sequence numbers, in order
    std::vector<std::string> DecodeErrors;
    uint64_t Lost = 0;
  };

  detail::ServerEngineSettings Settings;
  detail::ServerOffers Offers{true, true, true, true, true, true, true, true};
  common::ManualClock Clock;
  // The wall clock of the server: MIKEY messages carry it and are checked
  // against it.
  ntp::Time Wall = std::chrono::system_clock::now();
  std::shared_ptr<ServerStream> Stream;
  std::map<std::shared_ptr<description::Media>, detail::StreamMediaInfo> StreamMedias;
  std::map<std::shared_ptr<description::Media>, headers::RTPInfoEntry> RTPInfoEntries;
  common::Status ReaderAddResult = common::Ok();
  common::Status StartResult = common::Ok();

  // The handler's answers: DESCRIBE with the request's path and query; the
  // sessions' callbacks with the engine's step. By default everything is
  // accepted and a reading session gets Stream.
  std::function<ServerStreamAnswer(const base::Request&, const std::string&, const std::string&)> OnDescribe;
  std::function<ServerStreamAnswer(Session&, const detail::ServerSessionEngine::Step&, const base::Request&)> OnSession;
  // The steps the sessions asked the handler for, in order.
  std::vector<detail::ServerSessionEngine::Step> Calls;
  // The reasons the sessions ended with, in order.
  std::vector<std::string> SessionsClosed;

  EngineServer() {
    Stream = std::make_shared<ServerStream>();
    Stream->Desc = TwoMediaDescription();
    uint32_t ssrc = 0x1000;
    for (size_t i = 0; i < Stream->Desc->Medias.size(); ++i) {
      const auto& m = Stream->Desc->Medias[i];
      detail::StreamMediaInfo info;
      info.TrackID = static_cast<int>(i);
      for (const auto& f : m->Formats) info.LocalSSRCs[f->PayloadType()] = ssrc++;
      StreamMedias[m] = info;
    }
  }

  Conn& Connect(std::string ip = "127.0.0.1", int port = 40000, Tunnel t = TunnelNone) {
    conns_.push_back(std::make_unique<Conn>(Settings, next_conn_++, std::move(ip), port, t));
    return *conns_.back();
  }

  // Handles one request read from a connection: the reply, stamped, as the
  // connection writes it. A reply with an error would end the connection
  // once written: Feed ends it, Do leaves that to the test.
  detail::ServerReply Do(Conn& c, const base::Request& req) {
    auto r = c.Engine.Finish(req, Route(c, req));
    if (r.SwitchReadTCP) c.Engine.SwitchRead(*r.SwitchReadTCP);
    return r;
  }
  detail::ServerReply Do(Conn& c, std::string_view text) { return Do(c, Req(text)); }

  // Reads `bytes` as what came from a connection, in pieces cut before each
  // offset of `cuts`: every request is handled as Do does, every
  // interleaved frame goes to the media of its channel. The replies, in
  // order, and what ended the reading when it was not the end of the bytes
  // (a reply's error, a message the connection may not read).
  struct Fed {
    std::vector<detail::ServerReply> Replies;
    std::optional<std::string> End;
  };
  Fed Feed(Conn& c, std::string_view bytes, std::vector<size_t> cuts = {}) {
    base::testing::PieceReader src(bytes, std::move(cuts));
    return Feed(c, src);
  }
  // The same in pieces of `piece` bytes (all but the last).
  Fed Feed(Conn& c, std::string_view bytes, size_t piece) {
    struct Pieces : common::Reader {
      std::string_view rest;
      size_t piece;
      [[nodiscard]] common::Result<size_t> Read(std::span<uint8_t> buf) override {
        if (rest.empty()) return common::Fail(common::ErrEOF);
        const size_t n = std::min({buf.size(), piece, rest.size()});
        std::copy_n(rest.data(), n, buf.data());
        rest.remove_prefix(n);
        return n;
      }
    } src;
    src.rest = bytes;
    src.piece = piece == 0 ? 1 : piece;
    return Feed(c, src);
  }
  // The same from any source of bytes, until it ends.
  Fed Feed(Conn& c, common::Reader& src) {
    Fed out;
    struct NullWriter : common::Writer {
      [[nodiscard]] common::Status Write(common::ByteView) override { return common::Ok(); }
    } w;
    conn::Conn rc(src, w);
    while (!c.Closed) {
      auto m = rc.Read();
      if (!m) {
        if (!m.error().Is(common::ErrEOF)) out.End = std::string(m.error().Message());
        break;
      }
      if (auto* req = std::get_if<base::Request>(&*m)) {
        out.Replies.push_back(Do(c, *req));
        if (out.Replies.back().Error) {
          out.End = std::string(out.Replies.back().Error->Message());
          break;
        }
        continue;
      }
      if (std::holds_alternative<base::Response>(*m)) {
        out.End = std::string(detail::ServerConnEngine::UnexpectedResponse().Message());
        break;
      }
      if (auto end = c.Engine.CheckFrame()) {
        out.End = std::string(end->Message());
        break;
      }
      Frame(c, *std::get<base::InterleavedFrame*>(*m));
    }
    if (out.End) Close(c, *out.End);
    return out;
  }

  // An interleaved frame of the linked session: to the media of its
  // channel (RTP only where the session receives it), none for another
  // channel.
  void Frame(Conn& c, base::InterleavedFrame& fr) {
    if (c.Linked == nullptr) return;
    for (auto& m : c.Linked->Medias) {
      const int ch = m->Plan().TCPChannel;
      common::Bytes buf(fr.Payload.begin(), fr.Payload.end());
      if (fr.Channel == ch && m->Receives()) {
        (void)m->ReadRTPTCP(buf, buf.size(), Clock.Now());
      } else if (fr.Channel == ch + 1) {
        (void)m->ReadRTCPTCP(buf, buf.size(), Clock.Now());
      }
    }
  }

  // A connection ends: it leaves its session, which may end with it.
  void Close(Conn& c, std::string reason) {
    if (c.Closed) return;
    c.Closed = std::move(reason);
    if (Session* ss = c.Linked) {
      c.Linked = nullptr;
      std::erase(ss->Conns, &c);
      if (auto end = ss->Engine->ConnGone(ss->Conns.empty())) EndSession(*ss, *end);
    }
  }

  // Moves the clock on, and checks the sessions whose deadline passed.
  void Advance(std::chrono::nanoseconds d) {
    Clock.Advance(d);
    for (size_t i = 0; i < sessions_.size();) {
      Session& ss = *sessions_[i];
      auto deadline = ss.Engine->NextDeadline();
      if (deadline && *deadline <= Clock.Now()) {
        if (auto end = ss.Engine->Check(Clock.Now(), ss.LastUDP)) {
          EndSession(ss, *end);
          continue;
        }
      }
      ++i;
    }
  }

  [[nodiscard]] Session* SessionByID(std::string_view id) {
    for (auto& s : sessions_) {
      if (s->Engine->SecretID() == id) return s.get();
    }
    return nullptr;
  }
  [[nodiscard]] size_t SessionCount() const noexcept { return sessions_.size(); }

 private:
  detail::ServerReply Route(Conn& c, const base::Request& req) {
    using To = detail::ServerConnEngine::To;
    auto route = c.Engine.Request(req, Offers);
    switch (route.Kind) {
      case To::Answer: return std::move(route.Reply);
      case To::Describe: {
        ServerStreamAnswer ans;
        if (OnDescribe) {
          ans = OnDescribe(req, route.Path, route.Query);
        } else {
          ans.Response.StatusCode = base::StatusOK;
          ans.Stream = Stream;
        }
        auto d = c.Engine.Describe(req, route.Query, std::move(ans));
        if (!d.NeedsDescription) return std::move(d.Reply);
        description::Session desc;
        desc.Multicast = d.Multicast;
        return detail::ServerConnEngine::WithDescription(std::move(d.Reply), std::move(desc));
      }
      case To::Parameter: return detail::Reply(base::StatusOK);
      case To::Session: break;
    }
    Session* ss = c.Linked;
    if (ss != nullptr) {
      if (auto refused = detail::ServerConnEngine::CheckLink(route.SessionID, ss->Engine->SecretID())) {
        return std::move(*refused);
      }
    } else {
      ss = SessionByID(route.SessionID);
      if (ss != nullptr && ss->AuthorIP != c.IP) {
        return detail::ServerConnEngine::SessionRefused(liberrors::ErrServerCannotUseSessionCreatedByOtherIP{});
      }
      if (ss == nullptr && !route.Create) {
        return detail::ServerConnEngine::SessionRefused(liberrors::ErrServerSessionNotFound{});
      }
      if (ss == nullptr) ss = NewSession(c);
    }
    if (std::find(ss->Conns.begin(), ss->Conns.end(), &c) == ss->Conns.end()) ss->Conns.push_back(&c);
    const detail::SessionRequestFrom from{c.ID, c.Through, liberrors::NetAddr{c.IP, c.Port}};
    auto step = ss->Engine->Request(from, req, Now(), Offers);
    if (!step.Done) {
      Calls.push_back(step);
      ServerStreamAnswer ans;
      if (OnSession) {
        ans = OnSession(*ss, step, req);
      } else {
        ans.Response.StatusCode = base::StatusOK;
        if (step.Call == Callback::Setup && ss->Engine->State() != ServerSessionStatePreRecord) {
          ans.Stream = Stream;
        }
      }
      step.Done = ss->Engine->Answered(std::move(ans), Now());
    }
    auto a = std::move(*step.Done);
    c.Linked = a.Unlink ? nullptr : ss;
    if (a.Unlink) std::erase(ss->Conns, &c);
    if (a.End) EndSession(*ss, *a.End);
    return std::move(a.Reply);
  }

  Session* NewSession(Conn& c) {
    auto ss = std::make_unique<Session>();
    ss->AuthorIP = c.IP;
    ss->P = std::make_unique<Port>(this, ss.get());
    // Ids of 32 hexadecimal digits, as the server's.
    std::string id = std::to_string(next_session_++);
    id.insert(0, 32 - id.size(), '0');
    ss->Engine = std::make_unique<detail::ServerSessionEngine>(Settings, *ss->P, std::move(id), Clock.Now());
    sessions_.push_back(std::move(ss));
    return sessions_.back().get();
  }

  void EndSession(Session& ss, const common::Error& reason) {
    SessionsClosed.emplace_back(reason.Message());
    for (Conn* c : std::vector<Conn*>(ss.Conns)) {
      c->Linked = nullptr;
      c->Closed = "terminated";
    }
    std::erase_if(sessions_, [&ss](const auto& s) { return s.get() == &ss; });
  }

  [[nodiscard]] detail::ServerTimes Now() const { return detail::ServerTimes{Clock.Now(), Wall}; }

  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Session>> sessions_;
  uint64_t next_conn_ = 1;
  int next_session_ = 1;
};

}  // namespace rivelka::testing
