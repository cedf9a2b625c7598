// Fuzz target: an ICE agent fed datagrams from its peers and the time.
//
// Input: one byte of settings (bit 0: controlling, bit 1: the remote
// credentials are known), then records of a 4-byte header and a payload:
//   byte 0: bits 0-1 the sender (two known candidates, two strangers),
//           bit 2: re-sign the payload as a check of the agent's peer (its
//           USERNAME, MESSAGE-INTEGRITY and FINGERPRINT are rewritten, so
//           that the input reaches what integrity guards),
//           bit 3: answer the agent's last request instead (the payload's
//           first byte picks an error code, or success),
//           bit 4: restart the agent first, bit 5: end of remote candidates;
//   byte 1: tens of milliseconds that pass before the record;
//   bytes 2-3: payload length.
// The agent must never send more than it is asked to, and never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "webrtclib/ice/agent.hpp"

namespace {

using namespace webrtclib;

const ice::Credentials kLocal{"localufraglocal1", "localpasswordlocalpasswordlocal1"};
const ice::Credentials kRemote{"remoteufrag1", "remotepasswordremotepassword"};

Address Peer(int i) {
  static const char* const kIPs[] = {"10.0.0.2", "10.0.0.3", "10.6.6.6", "2001:db8::6"};
  return *Address::Parse(kIPs[i & 3], static_cast<uint16_t>(2000 + i));
}

common::Bytes Resign(common::ByteView payload, const ice::Credentials& local) {
  auto m = stun::Parse(payload);
  stun::Builder b(m ? m->Method : stun::MethodBinding, m ? m->Class : stun::Class::Request,
                  m ? m->TransactionID : stun::TransactionID{});
  if (m) {
    for (const auto& a : m->Attributes) {
      if (a.Type == stun::AttrUsername || a.Type == stun::AttrMessageIntegrity || a.Type == stun::AttrFingerprint) {
        continue;
      }
      b.Add(a.Type, a.Value);
    }
  }
  b.AddString(stun::AttrUsername, local.Ufrag + ":" + kRemote.Ufrag);
  b.AddIntegrity(common::AsBytes(local.Pwd));
  b.AddFingerprint();
  return b.Take();
}

common::Bytes Answer(const stun::Message& req, const Address& from, uint8_t choice) {
  const bool error = choice % 3 == 0;
  stun::Builder b(stun::MethodBinding, error ? stun::Class::ErrorResponse : stun::Class::SuccessResponse,
                  req.TransactionID);
  if (error) {
    b.AddErrorCode(choice % 2 == 0 ? stun::CodeRoleConflict : stun::CodeBadRequest, "x");
  } else {
    b.AddXorAddress(stun::AttrXorMappedAddress, from);
  }
  b.AddIntegrity(common::AsBytes(kRemote.Pwd));
  b.AddFingerprint();
  return b.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ice::SteadyTime now{};
  ice::Config config;
  config.InitialRole = (data[0] & 1) != 0 ? ice::Role::Controlling : ice::Role::Controlled;
  config.Local = kLocal;
  config.TieBreaker = 1000;
  config.MaxRemoteCandidates = 8;
  config.MaxPairs = 8;
  ice::Agent agent(config, now);
  const Address local = *Address::Parse("10.0.0.1", 1000);
  ice::Candidate host;
  host.Addr = local;
  agent.AddLocalCandidate({host, 0, local}, now);
  if ((data[0] & 2) != 0) {
    (void)agent.SetRemoteCredentials(kRemote, now);
    for (int i = 0; i < 2; ++i) {
      ice::Candidate c;
      c.Foundation = std::to_string(i + 1);
      c.Priority = 1000u + static_cast<uint32_t>(i);
      c.Addr = Peer(i);
      (void)agent.AddRemoteCandidate(c, now);
    }
  }
  std::optional<common::Bytes> last_request;
  Address last_destination;
  size_t pos = 1;
  while (pos + 4 <= size) {
    const uint8_t flags = data[pos];
    now += std::chrono::milliseconds(10 * data[pos + 1]);
    const size_t len = std::min<size_t>((size_t{data[pos + 2]} << 8) | data[pos + 3], size - pos - 4);
    const common::ByteView payload(data + pos + 4, len);
    pos += 4 + len;
    if ((flags & 0x10) != 0) {
      agent.Restart(now);
      (void)agent.SetRemoteCredentials(kRemote, now);
    }
    if ((flags & 0x20) != 0) agent.EndOfRemoteCandidates(now);
    common::Bytes bytes(payload.begin(), payload.end());
    Address from = Peer(flags & 3);
    if ((flags & 0x08) != 0 && last_request) {
      auto req = stun::Parse(*last_request);
      if (!req) std::abort();  // the agent wrote it
      from = last_destination;
      bytes = Answer(*req, local, payload.empty() ? 1 : payload[0]);
    } else if ((flags & 0x04) != 0) {
      bytes = Resign(payload, agent.LocalCredentials());
    }
    (void)agent.HandlePacket(0, local, from, bytes, now);
    agent.HandleTimeout(now);
    size_t sent = 0;
    while (auto t = agent.PollTransmit()) {
      if (++sent > 64 || t->Socket != 0) std::abort();
      auto m = stun::Parse(t->Data);
      if (!m) std::abort();
      if (m->Class == stun::Class::Request) {
        last_request = t->Data;
        last_destination = t->Destination;
      }
    }
    while (agent.PollEvent()) {
    }
    (void)agent.NextDeadline();
  }
  return 0;
}
