/*
 * Checks the exact JSON text of the server and control records, key order included, by comparing
 * dump() with an inline string or with the text Golden returns for a name. The tests share one
 * fixed time and two fixed identifiers, so the output is the same on every run. Records are filled
 * with mostly distinct numbers, so that two swapped fields change the text.
 */
#include "internal/defs/api_servers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/defs/golden_test_util.hpp"

namespace velm::defs {
namespace {

// The text must be a valid UUID, since the result of Parse is dereferenced directly.
common::UUID ID(std::string_view text) { return *common::UUID::Parse(text); }

// The time has a fraction of 0.123456 s and the second argument is -18000, not zero, so the
// expected texts pin down how such a time is written.
const common::LocalTime kCreated{std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456)),
                                 -5 * 3600};
const common::UUID kID = ID("0b9f8e2c-5d1a-4c3e-9f7a-1b2c3d4e5f60");
const common::UUID kOther = ID("7e6d5c4b-3a29-4817-8f6e-5d4c3b2a1908");

// Covers the default state of each list type: both counts 0 and "items" an empty array, never
// null.
TEST(APIServers, EmptyLists) {
  const std::string empty = R"({"itemCount":0,"pageCount":0,"items":[]})";
  EXPECT_EQ(APIRTSPConnsList{}.MarshalJSON().dump(), empty);
  EXPECT_EQ(APIRTSPSessionList{}.MarshalJSON().dump(), empty);
  EXPECT_EQ(APIRTMPConnList{}.MarshalJSON().dump(), empty);
  EXPECT_EQ(APIHLSMuxerList{}.MarshalJSON().dump(), empty);
  EXPECT_EQ(APIHLSSessionList{}.MarshalJSON().dump(), empty);
  EXPECT_EQ(APISRTConnList{}.MarshalJSON().dump(), empty);
  EXPECT_EQ(APIWebRTCSessionList{}.MarshalJSON().dump(), empty);
  EXPECT_EQ(APIMoQSessionList{}.MarshalJSON().dump(), empty);
  EXPECT_EQ(APIRecordingList{}.MarshalJSON().dump(), empty);
}

TEST(APIServers, RTSP) {
  APIRTSPConnsList conns;
  // The two connections cover both forms of "session": an identifier for the first, null for the
  // second. The initialisers are positional, so they depend on the order of the fields in the
  // record.
  conns.Items.push_back({kID, kCreated, "127.0.0.1:50000", kOther, "none", 100, 200});
  conns.Items.push_back({kOther, kCreated, "[::1]:50001", std::nullopt, "http", 0, 0});
  EXPECT_EQ(conns.MarshalJSON().dump(), Golden("api_rtsp_conns_list"));

  // Before SETUP: idle, transport and profile null.
  APIRTSPSession idle;
  idle.ID = kOther;
  idle.Created = kCreated;
  idle.RemoteAddr = "127.0.0.1:50000";
  idle.State = "idle";
  idle.Path = "cam1";
  idle.Conns = {kID};
  EXPECT_EQ(idle.MarshalJSON().dump(), Golden("api_rtsp_session_idle"));

  // Starts from the idle session, so identifier, time, address, path and connections carry over.
  // The counters then run from 1 to 11 with 0.5 for the jitter; "bytesReceived" must repeat 1 and
  // "bytesSent" must repeat 7.
  APIRTSPSession s = idle;
  s.State = "read";
  s.Query = "token=x";
  s.User = "viewer";
  s.UserAgent = "LIBVLC/3.0";
  s.Transport = "TCP";
  s.Profile = "AVP";
  s.InboundBytes = 1;
  s.InboundRTPPackets = 2;
  s.InboundRTPPacketsLost = 3;
  s.InboundRTPPacketsInError = 4;
  s.InboundRTPPacketsJitter = 0.5;
  s.InboundRTCPPackets = 5;
  s.InboundRTCPPacketsInError = 6;
  s.OutboundBytes = 7;
  s.OutboundRTPPackets = 8;
  s.OutboundRTPPacketsReportedLost = 9;
  s.OutboundRTPPacketsDiscarded = 10;
  s.OutboundRTCPPackets = 11;
  EXPECT_EQ(s.MarshalJSON().dump(), Golden("api_rtsp_session_read"));
}

TEST(APIServers, OtherServers) {
  APIRTMPConn rtmp{kID, kCreated, "127.0.0.1:1935", "publish", "live", "key=1", "alice", "obs", 10, 20, 3};
  EXPECT_EQ(rtmp.MarshalJSON().dump(), Golden("api_rtmp_conn"));

  APIHLSMuxer muxer{"cam1", kCreated, kCreated, 4096, 1};
  EXPECT_EQ(muxer.MarshalJSON().dump(), Golden("api_hls_muxer"));

  APIHLSSession hls{kID, kCreated, "10.0.0.2:4000", "cam1", "", "", "Mozilla/5.0", true, 77};
  EXPECT_EQ(hls.MarshalJSON().dump(), Golden("api_hls_session"));

  APISRTConn srt;
  srt.ID = kID;
  srt.Created = kCreated;
  srt.RemoteAddr = "127.0.0.1:9000";
  srt.State = "read";
  srt.Path = "cam1";
  // Only three statistics are set; the others keep their defaults and must still appear in the
  // text.
  srt.Stats.PacketsSent = 1;
  srt.Stats.MsRTT = 0.25;
  srt.Stats.PacketsReceivedLossRate = 1.5;
  srt.OutboundFramesDiscarded = 9;
  EXPECT_EQ(srt.MarshalJSON().dump(), Golden("api_srt_conn"));

  APIWebRTCSession webrtc;
  webrtc.ID = kID;
  webrtc.Created = kCreated;
  webrtc.RemoteAddr = "127.0.0.1:8889";
  webrtc.PeerConnectionEstablished = true;
  webrtc.LocalCandidate = "host/udp/127.0.0.1/8189";
  webrtc.RemoteCandidate = "host/udp/127.0.0.1/50000";
  webrtc.State = "publish";
  webrtc.Path = "cam1";
  // Distinct values again, so a second key that reads the wrong field shows: "rtpPacketsLost" has
  // to be 3 and "rtcpPacketsSent" 8.
  webrtc.InboundBytes = 1;
  webrtc.InboundRTPPackets = 2;
  webrtc.InboundRTPPacketsLost = 3;
  webrtc.InboundRTPPacketsJitter = 4.25;
  webrtc.InboundRTCPPackets = 5;
  webrtc.OutboundBytes = 6;
  webrtc.OutboundRTPPackets = 7;
  webrtc.OutboundRTCPPackets = 8;
  webrtc.OutboundFramesDiscarded = 9;
  EXPECT_EQ(webrtc.MarshalJSON().dump(), Golden("api_webrtc_session"));

  APIMoQSession moq{kID, kCreated, "127.0.0.1:8893", "read", "cam1", "", "", "quic", "moqt-17", 1, 2};
  EXPECT_EQ(moq.MarshalJSON().dump(), Golden("api_moq_session"));
}

TEST(APIServers, ControlAPIRecords) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // APIOK{} below has no comma and needs none.
  EXPECT_EQ((APIInfo{"v1.2.3", kCreated}.MarshalJSON().dump()), Golden("api_info"));
  EXPECT_EQ(APIOK{}.MarshalJSON().dump(), R"({"status":"ok"})");
  EXPECT_EQ((APIError{"error", "path not found"}.MarshalJSON().dump()), R"({"status":"error","error":"path not found"})");
  APIRecordingList recs;
  // One recording with two segments and one with none, which must give an empty "segments" array.
  recs.Items.push_back({"cam1", {{kCreated}, {kCreated}}});
  recs.Items.push_back({"cam2", {}});
  EXPECT_EQ(recs.MarshalJSON().dump(), Golden("api_recording_list"));
}

// These messages are fixed text, so rewording an error kind in the header fails here.
TEST(APIServers, NotFoundErrors) {
  EXPECT_EQ(common::Error(ErrConnectionNotFound).Message(), "connection not found");
  EXPECT_EQ(common::Error(ErrSessionNotFound).Message(), "session not found");
  EXPECT_EQ(common::Error(ErrMuxerNotFound).Message(), "muxer not found");
}

}  // namespace
}  // namespace velm::defs
