// The settings of an SRT socket, as callers, listeners and "srt://" URLs give
// them.
//
// `Config` starts with the settings of live transmission (MPEG-TS over SRT,
// the only kind the system carries). A URL's query may change any of the 35
// options of the SRT URI convention, and `Validate` checks the whole before a
// socket listens or dials:
//
//   srt::Config config;                                  // live defaults
//   auto address = config.UnmarshalURL("srt://host:9000?streamid=read:cam&latency=500");
//   if (!address) ...                                    // not an srt:// URL
//   if (auto ok = config.Validate(); !ok) ...            // "config: ..."
//
// Nothing here touches libsrt: the settings are plain values, and the SRT
// layer (srt.hpp) hands them to the library.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velm::protocols::srt {

// Limits of the settings checks.
inline constexpr uint32_t MinMSS = 76;
inline constexpr uint32_t MaxMSS = 1500;
inline constexpr uint32_t MinPayloadSize = 32;
inline constexpr uint32_t MaxPayloadSize = 1456;
// Headers that a payload must leave room for within the MSS (IP, UDP, SRT).
inline constexpr uint32_t PayloadHeaderRoom = 44;
inline constexpr size_t MinPassphraseLength = 10;
inline constexpr size_t MaxPassphraseLength = 80;
inline constexpr size_t MaxStreamIDLength = 512;
// The oldest peer version accepted: 1.4.1.
inline constexpr uint32_t RequiredMinVersion = 0x010401;

struct Config {
  using Milliseconds = std::chrono::milliseconds;

  std::string Congestion = "live";
  Milliseconds ConnectionTimeout{3000};
  bool DriftTracer = true;
  // Refuse a peer whose encryption does not match ours.
  bool EnforcedEncryption = true;
  // Flow-control window, in packets.
  uint32_t FC = 25600;
  bool GroupConnect = false;
  Milliseconds GroupStabilityTimeout{0};
  int64_t InputBW = 0;  // bytes per second; 0: estimated
  int64_t IPTOS = 0;
  int64_t IPTTL = 64;
  int64_t IPv6Only = 0;
  // Key change: packets before the switch that the new key is announced,
  // and packets between two keys.
  uint64_t KMPreAnnounce = 1 << 12;
  uint64_t KMRefreshRate = 1 << 24;
  // One latency for both directions; negative: not given, the receiver and
  // peer latencies apply.
  Milliseconds Latency{-1};
  uint32_t LossMaxTTL = 0;
  int64_t MaxBW = -1;  // bytes per second; -1: no ceiling
  // Message mode. The layer always writes whole payloads of at most
  // `PayloadSize` bytes and reads them back as a byte stream, whatever this
  // says: libsrt's live mode knows no other way.
  bool MessageAPI = false;
  int64_t MinInputBW = 0;
  uint32_t MinVersion = RequiredMinVersion;
  uint32_t MSS = 1500;
  bool NAKReport = true;
  int64_t OverheadBW = 25;  // percent
  std::string PacketFilter;
  std::string Passphrase;
  uint32_t PayloadSize = MaxPayloadSize;
  uint32_t PBKeylen = 16;
  Milliseconds PeerIdleTimeout{5000};
  Milliseconds PeerLatency{120};
  uint32_t ReceiverBufferSize = 0;  // bytes; 0: libsrt's size
  Milliseconds ReceiverLatency{120};
  uint32_t SendBufferSize = 0;  // bytes; 0: libsrt's size
  Milliseconds SendDropDelay{1000};
  std::string StreamId;
  bool TooLatePacketDrop = true;
  std::string TransmissionType = "live";
  bool TSBPDMode = true;

  // Reads an "srt://host:port?option=value&..." URL: applies the options of
  // its query and returns its host and port ("host:port") to dial. Booleans
  // are "1", "on", "yes", "true" or "0", "no", "off", "false"; any other
  // boolean text, a number that does not parse or does not fit, and an
  // option that is empty leave the setting unchanged, as do unknown keys.
  // Fails with "the URL doesn't seem to be an srt:// URL" for another scheme,
  // or with the URL parser's error.
  [[nodiscard]] common::Result<std::string> UnmarshalURL(std::string_view url);

  // The options of a query ("a=1&b=2", escaped as in a URL).
  void UnmarshalQuery(std::string_view raw_query);

  // Checks the settings in a fixed order and returns the first failure, a
  // message beginning with "config: ". Also switches on what live
  // transmission needs whatever was asked (congestion control "live", NAK
  // reports, too-late packet drop, timestamp-based delivery) and copies a
  // latency of 0 or more into the peer and receiver latencies.
  [[nodiscard]] common::Status Validate();
};

// The payload size that fits a UDP datagram of `udp_max_payload_size` bytes
// and holds whole MPEG-TS packets: that size minus the 16 bytes of the SRT
// header, floored to a multiple of 188 (1316 for 1452). 0 or less when
// nothing fits.
[[nodiscard]] int64_t MPEGTSPayloadSize(int64_t udp_max_payload_size);

}  // namespace velm::protocols::srt
