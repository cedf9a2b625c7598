/*
 * Turns the global configuration into the settings of the plain or the secure server, and decides
 * which of the two are wanted. ApplyConf picks one side of each pair of addresses, ports and
 * certificate paths by its flag and copies the shared settings to both.
 */
#include "internal/servers/rtsp/server_conf.hpp"

namespace velm::servers::rtsp {

namespace {

// The cast goes through the number, so both enums must give a protocol the same value. Duplicates
// collapse in the set.
std::set<rivelka::Protocol> Protocols(const conf::RTSPTransports& t) {
  std::set<rivelka::Protocol> out;
  for (auto p : t) out.insert(static_cast<rivelka::Protocol>(static_cast<int>(p)));
  return out;
}

}  // namespace

// "optional" also satisfies WantRTSPS, so both servers then run.
bool WantRTSP(const conf::Conf& c) {
  return c.RTSP && (c.RTSPEncryption.String() == "no" || c.RTSPEncryption.String() == "optional");
}

bool WantRTSPS(const conf::Conf& c) {
  return c.RTSP && (c.RTSPEncryption.String() == "optional" || c.RTSPEncryption.String() == "strict");
}

void ApplyConf(Server& s, const conf::Conf& c, bool encryption) {
  s.Address = encryption ? c.RTSPSAddress : c.RTSPAddress;
  // Cleared first, so that applying a configuration again does not add the methods twice.
  s.AuthMethods.clear();
  for (int m : c.RTSPAuthMethods.ToAuthMethods()) s.AuthMethods.push_back(static_cast<rivelka::auth::VerifyMethod>(m));
  s.DumpPackets = c.DumpPackets;
  // The RTSP-only size wins when set: 4096 against a general 1024 gives 4096.
  s.UDPReadBufferSize = static_cast<int>(c.RTSPUDPReadBufferSize ? *c.RTSPUDPReadBufferSize : c.UDPReadBufferSize);
  s.ReadTimeout = c.ReadTimeout;
  s.WriteTimeout = c.WriteTimeout;
  s.WriteQueueSize = static_cast<int>(c.WriteQueueSize);
  s.RTSPTransports = Protocols(c.RTSPTransports);
  s.RTPAddress = encryption ? c.SRTPAddress : c.RTPAddress;
  s.RTCPAddress = encryption ? c.SRTCPAddress : c.RTCPAddress;
  s.MulticastIPRange = c.MulticastIPRange;
  s.MulticastRTPPort = static_cast<int>(encryption ? c.MulticastSRTPPort : c.MulticastRTPPort);
  s.MulticastRTCPPort = static_cast<int>(encryption ? c.MulticastSRTCPPort : c.MulticastRTCPPort);
  s.Encryption = encryption;
  s.ServerCert = encryption ? c.RTSPServerCert : "";
  s.ServerKey = encryption ? c.RTSPServerKey : "";
  s.RTSPAddress = c.RTSPAddress;
  s.TrustedProxies = c.RTSPTrustedProxies;
  // The same set serves twice: RTSPTransports opens UDP listeners, Transports governs SETUP.
  s.Transports = Protocols(c.RTSPTransports);
  s.RunOnConnect = c.RunOnConnect;
  s.RunOnConnectRestart = c.RunOnConnectRestart;
  s.RunOnDisconnect = c.RunOnDisconnect;
}

}  // namespace velm::servers::rtsp
