// The multicast writer of one media of a served stream: the group's RTP and
// RTCP sockets, a write queue and the RTCP sender reports of each format.
//
// A stream makes one per media when its first multicast reader sets up,
// and closes them after the last one leaves. Every packet is sent once to
// the group, whatever the number of readers; the readers' receiver reports
// come back on the group's RTCP socket.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/deadline_task.hpp"
#include "common/error.hpp"
#include "rtsplib/asyncprocessor/processor.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/multicast/conn.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "rtsplib/rtpsender/sender.hpp"

namespace common {
class Runtime;
}

namespace rivelka {

class Server;
class WrappedSRTPContext;

namespace detail {

class ServerUDPListener;
class ServerMulticastWriterMedia;

// Opens the RTP and RTCP listeners of a group ("ip:port", an IPv6 address
// in brackets); on failure nothing stays open.
[[nodiscard]] common::Result<std::pair<std::unique_ptr<ServerUDPListener>, std::unique_ptr<ServerUDPListener>>>
CreateUDPListenerMulticastPair(common::Runtime& runtime, int read_buffer_size,
                               const multicast::ListenPacketFunc& listen_packet,
                               std::chrono::nanoseconds write_timeout, int rtp_port, int rtcp_port,
                               const boost::asio::ip::address& ip);

class ServerMulticastWriterFormat {
 public:
  ServerMulticastWriterFormat(ServerMulticastWriterMedia* smm, std::shared_ptr<format::Format> f);
  ~ServerMulticastWriterFormat();

  // Starts the sender reports.
  [[nodiscard]] common::Status Initialize();
  common::Task<void> AsyncClose();

  // Counts the packet for the sender reports and queues the bytes (marshalled
  // and, with SRTP, encrypted by the stream). ErrClientWriteQueueFull when
  // the queue is full.
  [[nodiscard]] common::Status WritePacketRTPEncoded(const rtp::Packet& pkt, ntp::Time ntp, bool pts_equals_dts,
                                                     const common::SharedBytes& bytes);

 private:
  ServerMulticastWriterMedia* smm_;  // not owned
  std::shared_ptr<format::Format> format_;
  std::mutex mutex_;
  rtpsender::Sender sender_;
  bool anchored_ = false;
  std::shared_ptr<common::DeadlineTask> reports_;  // shared with the posts that reschedule it
};

class ServerMulticastWriterMedia {
 public:
  ServerMulticastWriterMedia(rivelka::Server* s, std::shared_ptr<description::Media> media,
                             boost::asio::ip::address ip, int rtp_port, int rtcp_port,
                             std::shared_ptr<WrappedSRTPContext> srtp_out);
  ~ServerMulticastWriterMedia();

  // Opens the group's sockets and starts the write queue; on failure
  // nothing stays open.
  [[nodiscard]] common::Status Initialize();
  // Stops the reports, closes the sockets and the queue.
  common::Task<void> AsyncClose();

  // The writer of a format, created on first use.
  [[nodiscard]] common::Result<ServerMulticastWriterFormat*> Format(const std::shared_ptr<format::Format>& f);

  [[nodiscard]] common::Status WritePacketRTCP(const rtcp::Packet& pkt);
  [[nodiscard]] common::Status WritePacketRTCPEncoded(const common::SharedBytes& bytes);

  [[nodiscard]] const boost::asio::ip::address& IP() const noexcept { return ip_; }
  [[nodiscard]] int RTPPort() const noexcept { return rtp_port_; }
  [[nodiscard]] int RTCPPort() const noexcept { return rtcp_port_; }
  [[nodiscard]] ServerUDPListener* RTCPListener() const noexcept { return rtcpl_.get(); }
  [[nodiscard]] rivelka::Server* Srv() const noexcept { return s_; }
  [[nodiscard]] const common::Strand& GetStrand() const noexcept { return strand_; }

 private:
  friend class ServerMulticastWriterFormat;

  struct Job {
    ServerMulticastWriterMedia* Writer = nullptr;
    common::SharedBytes Bytes;
    bool RTCP = false;
    common::Status operator()();
  };

  bool Push(common::SharedBytes bytes, bool rtcp);
  common::Task<common::Status> Flush();

  rivelka::Server* s_;  // not owned
  std::shared_ptr<description::Media> media_;
  boost::asio::ip::address ip_;
  int rtp_port_;
  int rtcp_port_;
  std::shared_ptr<WrappedSRTPContext> srtp_out_;
  common::Strand strand_;
  std::unique_ptr<ServerUDPListener> rtpl_;
  std::unique_ptr<ServerUDPListener> rtcpl_;
  multicast::UDPEndpoint rtp_addr_;
  multicast::UDPEndpoint rtcp_addr_;
  asyncprocessor::Processor<Job> writer_;
  std::mutex formats_mutex_;
  std::map<std::shared_ptr<format::Format>, std::unique_ptr<ServerMulticastWriterFormat>> formats_;
  // The writer's task.
  std::vector<Job> pending_;
};

}  // namespace detail
}  // namespace rivelka
