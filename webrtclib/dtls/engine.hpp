// A DTLS 1.2 endpoint (RFC 6347) of a WebRTC connection, as an engine: fed
// the datagrams received and the time, it hands back the datagrams to send,
// the application data received and its next deadline. It touches no
// socket, timer or thread; the connection that owns it calls it from its
// strand and shuttles between it, the transport and one timer.
//
//   dtls::Config cfg;
//   cfg.Certificate = cert;                  // the process's, shared
//   cfg.Role = dtls::Role::Server;           // "a=setup:passive"
//   cfg.RemoteFingerprint = *fp;             // the peer's "a=fingerprint"
//   auto e = dtls::Engine::New(std::move(cfg));
//   (*e)->Start(now);
//   for each datagram of kind DTLS:  (*e)->Receive(datagram, now);
//   at (*e)->Deadline():             (*e)->HandleTimeout(now);
//   after every call:                send (*e)->TakeDatagrams(), pass (*e)->TakeData() to SCTP,
//                                    and look at (*e)->GetState()
//   once Connected:                  srtp keys from (*e)->SRTPKeys()
//
// OpenSSL runs the protocol on a BIO of our own that keeps datagram
// boundaries: the records of a flight OpenSSL flushes are packed into
// datagrams of at most `MTU` bytes, and a datagram received is read whole.
// No datagram of the handshake or of an alert exceeds the MTU; a record of
// application data goes in a datagram of its own, as long as Write's
// message makes it. The server side
// runs the handshake straight from the first ClientHello (no cookie
// exchange: ICE has already checked the peer's address), so a ClientHello
// in several fragments, as browsers that offer DTLS 1.3 send it, is
// reassembled; this side answers in DTLS 1.2 whatever the peer offers.
//
// Both sides present the certificate and require the peer's; the peer's is
// accepted when its hash matches `RemoteFingerprint`, its signer and
// validity being irrelevant in WebRTC (RFC 8827 section 6.5). When the
// handshake negotiated use_srtp (RFC 5764), SRTPKeys gives the keys of both
// directions from the "EXTRACTOR-dtls_srtp" exporter.
//
// Retransmissions: OpenSSL keeps the handshake's retransmission timer on
// the system clock (1 s, doubling up to 60 s); Deadline is that timer's
// remaining time counted from the `now` of the last call, and
// HandleTimeout retransmits once OpenSSL's timer has expired.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/srtp/profile.hpp"
#include "webrtclib/dtls/certificate.hpp"
#include "webrtclib/dtls/fingerprint.hpp"

namespace webrtclib::dtls {

using SteadyTime = std::chrono::steady_clock::time_point;

// The DTLS role: the client is the side whose SDP says "a=setup:active".
enum class Role : uint8_t { Client, Server };

enum class State : uint8_t {
  New,         // before Start
  Connecting,  // handshake running
  Connected,   // handshake done: application data flows, SRTP keys are known
  Closed,      // closed by either side (close_notify)
  Failed,      // handshake or connection failed: see Failure
};

// The exporter label of DTLS-SRTP keys (RFC 5764 section 4.2).
inline constexpr std::string_view SRTPExporterLabel = "EXTRACTOR-dtls_srtp";

// The largest application message Write takes: one record's plaintext,
// more than any datagram carries (SCTP packets fit the path MTU). The
// endpoint's write buffer is sized for it.
inline constexpr size_t MaxRecordPayload = 2048;

struct Config {
  std::shared_ptr<const dtls::Certificate> Certificate;  // required
  dtls::Role Role = dtls::Role::Server;
  Fingerprint RemoteFingerprint;  // required
  // SRTP protection profiles, in order of preference: offered in this order
  // by a client, and chosen by a server in this order among those the
  // client offers. Empty: no use_srtp.
  std::vector<rivelka::srtp::Profile> SRTPProfiles = {rivelka::srtp::Profile::AEAD_AES_128_GCM,
                                                      rivelka::srtp::Profile::AES_CM_128_HMAC_SHA1_80};
  // The largest datagram the handshake sends (records with their headers,
  // without UDP's and IP's).
  size_t MTU = 1200;
};

class Engine {
 public:
  // Fails with "dtls: no certificate", "dtls: no remote fingerprint",
  // "dtls: MTU %d too small" or an error of OpenSSL's set-up.
  [[nodiscard]] static common::Result<std::unique_ptr<Engine>> New(Config cfg);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the handshake: a client's ClientHello is then ready to send, a
  // server waits for it. Called once; later calls do nothing.
  void Start(SteadyTime now);
  // One datagram from the peer (its first byte is 20 to 63). A server that
  // was not started starts now. Records that fail their checks are dropped
  // silently, as DTLS requires; a handshake that fails moves to Failed.
  void Receive(common::ByteView datagram, SteadyTime now);
  // Retransmits the last flight when its timer expired; called at or after
  // Deadline. Too many retransmissions fail the handshake.
  void HandleTimeout(SteadyTime now);
  // Sends one message of application data as one record. Fails with
  // "dtls: not connected" outside Connected, "dtls: message too long" past
  // MaxRecordPayload, or OpenSSL's error.
  [[nodiscard]] common::Status Write(common::ByteView data);
  // Sends close_notify when connected and moves to Closed; any state.
  void Close();

  // Datagrams to send, in order, taken out of the engine.
  [[nodiscard]] std::vector<common::Bytes> TakeDatagrams();
  // Application data received, one entry a record, taken out of the engine.
  [[nodiscard]] std::vector<common::Bytes> TakeData();

  // When HandleTimeout is due; nothing when no timer runs.
  [[nodiscard]] std::optional<SteadyTime> Deadline() const { return deadline_; }
  [[nodiscard]] State GetState() const { return state_; }
  [[nodiscard]] dtls::Role Role() const { return role_; }
  // Why the engine failed; nullptr unless Failed.
  [[nodiscard]] const common::Error* Failure() const { return failure_ ? &*failure_ : nullptr; }

  // The SRTP profile the handshake negotiated; nothing before Connected or
  // without use_srtp.
  [[nodiscard]] std::optional<rivelka::srtp::Profile> SRTPProfile() const { return srtp_profile_; }
  // The exported keying material of that profile (60 bytes, 56 for GCM).
  [[nodiscard]] common::ByteView SRTPMaterial() const { return srtp_material_; }
  // The keys of both directions from that material. Fails with "dtls: no
  // SRTP profile negotiated".
  [[nodiscard]] common::Result<rivelka::srtp::DirectionKeys> SRTPKeys() const;

 private:
  struct OpenSSL;
  friend struct DatagramBIO;

  Engine(Config cfg, std::unique_ptr<OpenSSL> ssl);
  // Runs the handshake or reads application data, whichever is due.
  void Drive();
  void Handshake();
  void ReadData();
  void Fail(common::Error e);
  void UpdateDeadline(SteadyTime now);
  // OpenSSL's record buffers for one call, and let go after it, while
  // connected; false when they cannot be had.
  [[nodiscard]] bool AcquireBuffers();
  void ReleaseBuffers();

  Config cfg_;
  dtls::Role role_;
  std::unique_ptr<OpenSSL> ssl_;
  State state_ = State::New;
  std::optional<common::Error> failure_;
  std::optional<SteadyTime> deadline_;
  // Set by the certificate check when the peer's certificate is not the
  // one of the fingerprint.
  bool fingerprint_mismatch_ = false;
  // The datagram being read (valid during Receive) and what goes out: the
  // datagrams packed, and the start of a record OpenSSL has not finished
  // writing.
  common::ByteView incoming_;
  std::vector<common::Bytes> outgoing_;
  common::Bytes unsent_;
  std::vector<common::Bytes> received_;
  std::optional<rivelka::srtp::Profile> srtp_profile_;
  common::Bytes srtp_material_;
};

}  // namespace webrtclib::dtls
