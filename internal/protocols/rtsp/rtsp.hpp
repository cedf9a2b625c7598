// What the RTSP server and the RTSP source share: the credentials of a
// request, requests and responses as the debug log shows them, and the
// conversion of received RTP packets into units of a path's stream.
//
//   auto creds = rtsp::Credentials(req);            // user and, for Basic, password
//   log.Log(logger::Level::Debug, "[c->s] %s", rtsp::RequestForLog(req));
//
//   auto place = std::make_shared<rtsp::SubStreamPlace>();
//   place->Set(res.SubStream);                      // before the first packet
//   rtsp::SessionSource src(session);
//   rtsp::ToStream(src, medias, *path_conf, place, &log);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/request.hpp"
#include "internal/conf/path.hpp"
#include "internal/logger/writer.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/base/response.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka {
class ServerSession;
}

namespace velm::stream {
class SubStream;
}

namespace velm::protocols::rtsp {

// The user of the request's "Authorization" header, with the password for
// Basic; empty credentials when the header is missing or unreadable. A
// Digest password can only be checked against the request itself.
[[nodiscard]] auth::Credentials Credentials(const rivelka::base::Request& req);

// The wire form of a request with its secrets replaced by "<redacted>": the
// "Authorization" value, the "KeyMgmt" value, and in the body the values of
// the SDP "key-mgmt" and "crypto" attributes (SRTP master keys). The
// request itself is not changed.
[[nodiscard]] std::string RequestForLog(const rivelka::base::Request& req);
// The same for a response (a DESCRIBE answer carries key-mgmt attributes,
// a SETUP answer a "KeyMgmt" header).
[[nodiscard]] std::string ResponseForLog(const rivelka::base::Response& res);

// What the MPEG-TS demuxer needs of a packet source (mpegts_demuxer.hpp).
class MPEGTSDemuxerSource {
 public:
  using OnPacketRTPFunc = std::function<void(const rivelka::rtp::Packet&)>;
  virtual ~MPEGTSDemuxerSource() = default;
  virtual void OnPacketRTP(const std::shared_ptr<rivelka::description::Media>& media,
                           const std::shared_ptr<rivelka::format::Format>& format, OnPacketRTPFunc cb) = 0;
};

// What ToStream needs of a packet source (a server session or a client).
class PacketSource : public MPEGTSDemuxerSource {
 public:
  using OnPacketRTPFunc = std::function<void(const rivelka::rtp::Packet&)>;
  virtual ~PacketSource() = default;
  virtual void OnPacketRTP(const std::shared_ptr<rivelka::description::Media>& media,
                           const std::shared_ptr<rivelka::format::Format>& format, OnPacketRTPFunc cb) = 0;
  [[nodiscard]] virtual std::optional<std::chrono::system_clock::time_point> PacketNTP(
      const std::shared_ptr<rivelka::description::Media>& media, const rivelka::rtp::Packet& pkt) = 0;
  [[nodiscard]] virtual std::optional<int64_t> PacketPTS(const std::shared_ptr<rivelka::description::Media>& media,
                                                         const rivelka::rtp::Packet& pkt) = 0;
};

// A publishing session of the library's server as a packet source; the
// session outlives the callbacks it runs.
class SessionSource final : public PacketSource {
 public:
  explicit SessionSource(rivelka::ServerSession* s) : s_(s) {}
  void OnPacketRTP(const std::shared_ptr<rivelka::description::Media>& media,
                   const std::shared_ptr<rivelka::format::Format>& format, OnPacketRTPFunc cb) override;
  std::optional<std::chrono::system_clock::time_point> PacketNTP(
      const std::shared_ptr<rivelka::description::Media>& media, const rivelka::rtp::Packet& pkt) override;
  std::optional<int64_t> PacketPTS(const std::shared_ptr<rivelka::description::Media>& media,
                                   const rivelka::rtp::Packet& pkt) override;

 private:
  rivelka::ServerSession* s_;
};

// The sub-stream that the packet callbacks write into, filled (and
// replaced, or emptied) by the owner while packets flow.
class SubStreamPlace {
 public:
  void Set(std::shared_ptr<stream::SubStream> s) {
    std::lock_guard lock(mutex_);
    sub_ = std::move(s);
  }
  [[nodiscard]] std::shared_ptr<stream::SubStream> Get() const {
    std::lock_guard lock(mutex_);
    return sub_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<stream::SubStream> sub_;
};

// Registers, for every format of `medias`, a callback on `source` that turns
// each received RTP packet into a unit (its presentation time, its absolute
// time, the packet itself) of the sub-stream that `place` holds. With
// "useAbsoluteTimestamp" off the absolute time is left zero for the stream
// to estimate; with it on, packets that come before the sender's first
// absolute time are dropped with a warning on `log`. Packets without a
// presentation time are dropped silently.
void ToStream(PacketSource& source, const std::vector<std::shared_ptr<rivelka::description::Media>>& medias,
              const conf::Path& path_conf, std::shared_ptr<SubStreamPlace> place, logger::Writer* log);

}  // namespace velm::protocols::rtsp
