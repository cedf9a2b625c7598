// Helpers of the RTP payload format tests (included by *_test.cpp files
// only): packets as the RTP receiver hands them to a decoder, tables of
// packets with what the decoder must answer to each, round trips, and the
// lists of packet fields that encoder tests compare, encoders set up and
// checked the same way in every encoder test.
//
//   using namespace rtppayload::testing;
//   using Step = rtppayload::testing::Step<common::Bytes>;
//   void Check(const char* name, const std::vector<Step>& steps) { CheckSteps<Decoder>(name, steps); }
//   ...
//   Check("lost packet", {{1, false, {0x10, 1}, kMore}, {3, true, {0x00, 3}, kMissing}});
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/test_util.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka::format::rtppayload::testing {

// The texts of the errors that every payload format shares
// (rtppayload.hpp): its ErrMorePacketsNeeded, its
// ErrNonStartingPacketAndNoPrevious and ErrPacketMissing.
inline constexpr const char* kMore = "need more packets";
inline constexpr const char* kNoPrevious =
    "received a non-starting fragment without any previous starting fragment";
inline constexpr const char* kMissing = "discarding frame since a RTP packet is missing";

// A decoder's output as plain bytes: a frame, or the elements of a unit.
using Units = std::vector<common::Bytes>;

inline common::Bytes Copy(const common::SharedBytes& b) { return common::Bytes(b.begin(), b.end()); }

inline Units Copy(const std::vector<common::SharedBytes>& unit) {
  Units out;
  for (const auto& e : unit) out.push_back(Copy(e));
  return out;
}

// The pieces one after the other.
inline common::Bytes Cat(const std::vector<common::Bytes>& pieces) {
  common::Bytes b;
  for (const auto& p : pieces) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Bytes [from, to) of `b`.
inline common::Bytes Slice(const common::Bytes& b, size_t from, size_t to) {
  return common::Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

inline rtp::Packet Packet(uint16_t seq, uint32_t ts, bool marker, common::Bytes payload) {
  rtp::Packet p;
  p.SequenceNumber = seq;
  p.Timestamp = ts;
  p.Marker = marker;
  p.Payload = common::SharedBytes(std::move(payload));
  return p;
}

// A packet with timestamp 0.
inline rtp::Packet Packet(uint16_t seq, bool marker, common::Bytes payload) {
  return Packet(seq, 0, marker, std::move(payload));
}

// One packet and what Decode answers: an error text, or ("", output). The
// step kinds differ in what they set of the packet: Step its sequence
// number, marker and payload (timestamp 0); TimedStep the timestamp too;
// PayloadStep only the sequence number and payload, with the marker bit
// `Marker` throughout; PacketStep a whole packet.
template <typename Out>
struct Step {
  uint16_t seq;
  bool marker;
  common::Bytes payload;
  std::string error;
  Out out = {};

  [[nodiscard]] rtp::Packet Pkt() const { return Packet(seq, marker, payload); }
};

template <typename Out>
struct TimedStep {
  uint16_t seq;
  uint32_t ts;
  bool marker;
  common::Bytes payload;
  std::string error;
  Out out = {};

  [[nodiscard]] rtp::Packet Pkt() const { return Packet(seq, ts, marker, payload); }
};

template <typename Out, bool Marker>
struct PayloadStep {
  uint16_t seq;
  common::Bytes payload;
  std::string error;
  Out out = {};

  [[nodiscard]] rtp::Packet Pkt() const { return Packet(seq, Marker, payload); }
};

template <typename Out>
struct PacketStep {
  rtp::Packet pkt;
  std::string error;
  Out out = {};

  [[nodiscard]] rtp::Packet Pkt() const { return pkt; }
};

// Feeds the packets of `steps` to `d` in order and compares every answer
// with the step's; `name` and the packet's index label a mismatch.
template <typename Decoder, typename S>
void CheckSteps(Decoder& d, const char* name, const std::vector<S>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    auto r = d.Decode(s.Pkt());
    EXPECT_EQ(common::testing::ErrorOf(r), s.error) << name << ", packet " << i;
    if (r) {
      EXPECT_EQ(Copy(*r), s.out) << name << ", packet " << i;
    }
  }
}

// The same with a new, initialised decoder.
template <typename Decoder, typename S>
void CheckSteps(const char* name, const std::vector<S>& steps) {
  Decoder d;
  ASSERT_TRUE(d.Init());
  CheckSteps(d, name, steps);
}

// The answer of `d` to the last of `pkts`, all fed in order; an error
// "none" when there are none.
template <typename Decoder>
auto DecodeAll(Decoder& d, const std::vector<rtp::Packet>& pkts) -> decltype(d.Decode(pkts.front())) {
  decltype(d.Decode(pkts.front())) out = common::Fail("none");
  for (const auto& p : pkts) out = d.Decode(p);
  return out;
}

// A unit of 1 to 12 elements, each of `min_size` to 4000 random bytes from 1
// to 255 (no zero, hence no start code), whose header `head(rng, bytes)`
// then writes.
template <typename Head>
std::vector<common::SharedBytes> RandomUnit(std::mt19937& rng, size_t min_size, const Head& head) {
  const size_t count = std::uniform_int_distribution<size_t>(1, 12)(rng);
  std::vector<common::SharedBytes> unit;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = std::uniform_int_distribution<size_t>(min_size, 4000)(rng);
    common::Bytes b(size);
    for (auto& x : b) x = static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 255)(rng));
    head(rng, b);
    unit.emplace_back(std::move(b));
  }
  return unit;
}

// Feeds the packets of one unit to `d`: each payload must be within `max`
// bytes, every packet but the last must answer `more` and the last `want`.
// Use under ASSERT_NO_FATAL_FAILURE.
template <typename Decoder, typename Unit>
void ExpectUnitAtLastPacket(Decoder& d, const std::vector<rtp::Packet>& pkts, size_t max,
                            const common::ErrorKind& more, const Unit& want) {
  for (size_t i = 0; i < pkts.size(); ++i) {
    const auto& p = pkts[i];
    ASSERT_LE(p.Payload.size(), max);
    auto out = d.Decode(p);
    if (i + 1 < pkts.size()) {
      ASSERT_TRUE(!out && out.error().Is(more)) << common::testing::ErrorOf(out);
    } else {
      ASSERT_TRUE(out) << common::testing::ErrorOf(out);
      EXPECT_EQ(*out, want);
    }
  }
}

// An encoder with a fixed SSRC and initial sequence number and the given
// PayloadMaxSize (0: the default), initialised after `set` has set its
// other fields (payload type, codec fields).
template <typename Encoder, typename Set>
Encoder InitEncoder(uint32_t ssrc, uint16_t initial_sequence_number, int payload_max_size, const Set& set) {
  Encoder e;
  set(e);
  e.SSRC = ssrc;
  e.InitialSequenceNumber = initial_sequence_number;
  e.PayloadMaxSize = payload_max_size;
  EXPECT_TRUE(e.Init());
  return e;
}

template <typename Encoder>
Encoder InitEncoder(uint32_t ssrc, uint16_t initial_sequence_number, int payload_max_size) {
  return InitEncoder<Encoder>(ssrc, initial_sequence_number, payload_max_size, [](Encoder&) {});
}

// Init of an encoder that leaves them absent fills in a random SSRC and
// initial sequence number and the default PayloadMaxSize.
template <typename Encoder>
void ExpectInitFillsDefaults(Encoder& e) {
  ASSERT_TRUE(e.Init());
  EXPECT_TRUE(e.SSRC);
  EXPECT_TRUE(e.InitialSequenceNumber);
  EXPECT_EQ(e.PayloadMaxSize, 1450);
}

// Init of an encoder fails with `error` and fills in nothing.
template <typename Encoder>
void ExpectInitFails(Encoder& e, const std::string& error) {
  EXPECT_EQ(common::testing::ErrorOf(e.Init()), error);
  EXPECT_FALSE(e.SSRC);
  EXPECT_FALSE(e.InitialSequenceNumber);
  EXPECT_EQ(e.PayloadMaxSize, 0);
}

// `unit` (of one element) goes out in one packet whose payload is the
// caller's buffer, not a copy.
template <typename Encoder, typename Unit>
void ExpectOnePacketSharingTheBuffer(Encoder& e, const Unit& unit) {
  auto pkts = e.Encode(unit);
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 1u);
  EXPECT_EQ((*pkts)[0].Payload.data(), unit[0].data());
}

// For each PayloadMaxSize of `maxes`: the packets of `unit` from
// `encoder(max)`, fed to a new decoder, give `unit` back at the last one.
template <typename Decoder, typename NewEncoder, typename Unit>
void ExpectDecodedBack(const NewEncoder& encoder, std::initializer_list<int> maxes, const Unit& unit) {
  for (int max : maxes) {
    auto e = encoder(max);
    auto pkts = e.Encode(unit);
    ASSERT_TRUE(pkts) << max;
    Decoder d;
    ASSERT_TRUE(d.Init());
    auto out = DecodeAll(d, *pkts);
    ASSERT_TRUE(out) << max << ": " << common::testing::ErrorOf(out);
    EXPECT_EQ(*out, unit) << max;
  }
}

// `rounds` times: a unit `unit(rng)` through an encoder `encoder(max)` of a
// random PayloadMaxSize from 10 to 1500 and a new decoder, its packets
// stamped `timestamp`, must come back at the last packet, each packet within
// that size and every other one answering `more`. Use under
// ASSERT_NO_FATAL_FAILURE.
template <typename Decoder, typename NewEncoder, typename NewUnit>
void ExpectRandomRoundTrips(std::mt19937& rng, int rounds, uint32_t timestamp, const common::ErrorKind& more,
                            const NewEncoder& encoder, const NewUnit& unit) {
  for (int round = 0; round < rounds; ++round) {
    const int max = std::uniform_int_distribution<int>(10, 1500)(rng);
    auto e = encoder(max);
    Decoder d;
    ASSERT_TRUE(d.Init());
    const auto u = unit(rng);
    auto pkts = e.Encode(u);
    ASSERT_TRUE(pkts);
    for (auto& p : *pkts) p.Timestamp = timestamp;
    ASSERT_NO_FATAL_FAILURE(ExpectUnitAtLastPacket(d, *pkts, static_cast<size_t>(max), more, u)) << "round " << round;
  }
}

// Payload sizes, marker bits and timestamps of packets, in order.
inline std::vector<size_t> Sizes(const std::vector<rtp::Packet>& pkts) {
  std::vector<size_t> s;
  for (const auto& p : pkts) s.push_back(p.Payload.size());
  return s;
}

inline std::vector<bool> Markers(const std::vector<rtp::Packet>& pkts) {
  std::vector<bool> m;
  for (const auto& p : pkts) m.push_back(p.Marker);
  return m;
}

inline std::vector<uint32_t> Timestamps(const std::vector<rtp::Packet>& pkts) {
  std::vector<uint32_t> t;
  for (const auto& p : pkts) t.push_back(p.Timestamp);
  return t;
}

}  // namespace rivelka::format::rtppayload::testing
