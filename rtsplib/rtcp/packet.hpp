// RTCP packets and compound packets (RFC 3550 section 6.1).
//
// A `Packet` is one of the records of this package: the reports, SDES and
// BYE of RFC 3550, and the feedback messages that WebRTC peers exchange
// (generic NACK, transport-wide feedback, PLI, FIR, REMB). Packet types
// without a record of their own (APP, other feedback messages, ...) are kept
// whole as a `RawPacket`. `Unmarshal` reads every packet of a compound packet (one
// datagram, or one interleaved frame) and fails on the first malformed one;
// `Marshal` writes packets back to back.
//
//   auto pkts = rtcp::Unmarshal(datagram);
//   if (!pkts) { /* drop */ }
//   for (const auto& p : *pkts) {
//     if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) { ... }
//   }
//
// The reader does not enforce the compound rules of RFC 3550 section 6.1
// (first packet SR or RR, an SDES CNAME present): peers send lone BYE and
// feedback packets.
#pragma once

#include <span>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/rtcp/full_intra_request.hpp"
#include "rtsplib/rtcp/generic_nack.hpp"
#include "rtsplib/rtcp/goodbye.hpp"
#include "rtsplib/rtcp/header.hpp"
#include "rtsplib/rtcp/picture_loss_indication.hpp"
#include "rtsplib/rtcp/receiver_estimated_max_bitrate.hpp"
#include "rtsplib/rtcp/receiver_report.hpp"
#include "rtsplib/rtcp/sender_report.hpp"
#include "rtsplib/rtcp/source_description.hpp"
#include "rtsplib/rtcp/transport_wide_feedback.hpp"

namespace rivelka::rtcp {

// A packet of a type without a record here, kept as received.
struct RawPacket {
  common::Bytes Data;  // the whole packet, header included

  // Checks the header, length and padding of exactly one packet and keeps it.
  [[nodiscard]] common::Status Unmarshal(common::ByteView raw);
  [[nodiscard]] common::Status MarshalTo(common::Bytes& out) const;
  // The header of the packet; Data must hold one (as after Unmarshal).
  [[nodiscard]] Header GetHeader() const;

  friend bool operator==(const RawPacket&, const RawPacket&) = default;
};

using Packet =
    std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, RawPacket, GenericNack,
                 TransportWideFeedback, PictureLossIndication, FullIntraRequest, ReceiverEstimatedMaxBitrate>;

// Reads a compound packet: at least one packet, each with a valid header,
// length and padding and a valid body for its type, filling the input
// exactly.
[[nodiscard]] common::Result<std::vector<Packet>> Unmarshal(common::ByteView buf);

// Reads exactly one packet of any type.
[[nodiscard]] common::Result<Packet> UnmarshalPacket(common::ByteView raw);

[[nodiscard]] common::Status MarshalTo(const Packet& pkt, common::Bytes& out);
[[nodiscard]] common::Result<common::Bytes> Marshal(const Packet& pkt);
// A compound packet: the packets back to back.
[[nodiscard]] common::Result<common::Bytes> Marshal(std::span<const Packet> pkts);

}  // namespace rivelka::rtcp
