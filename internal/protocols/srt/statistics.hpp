// The statistics of one SRT connection, as the control API reports them.
//
// Counters are totals since the connection started; the other values are
// the connection's current ones. `VisitFields` hands every field to a
// function with its JSON key, in the order the API records list them:
//
//   srt::VisitFields(conn.Stats(), [&](std::string_view key, auto value) {
//     json[key] = value;                      // uint64_t or double
//   });
//
// Fields that libsrt 1.5 does not count are 0 (key-material packets) or
// derived from its counters (loss rates); see Conn::Stats.
#pragma once

#include <cstdint>
#include <string_view>

namespace velm::protocols::srt {

// A plain snapshot: a default-made one has 0 in all 53 fields, so a field that the filling code
// leaves alone is reported as 0 and not as missing. Fill the members by name, not by position: the
// packet counters begin with sent and the byte counters with received, and since these are
// uint64_t alike, a swap would compile. A new field also needs its own call in VisitFields; the
// compiler does not check that the two lists agree, and a forgotten one just never reaches the
// visitor.
struct Statistics {
  uint64_t PacketsSent = 0;
  uint64_t PacketsReceived = 0;
  // Unique counts leave out retransmissions: 100 packets of which 5 were sent again make 105 in
  // PacketsSent and 100 here.
  uint64_t PacketsSentUnique = 0;
  uint64_t PacketsReceivedUnique = 0;
  uint64_t PacketsSendLoss = 0;
  uint64_t PacketsReceivedLoss = 0;
  uint64_t PacketsRetrans = 0;
  uint64_t PacketsReceivedRetrans = 0;
  // ACK and NAK packets travel against the data: those sent answer data this side received, and
  // those received answer data it sent.
  uint64_t PacketsSentACK = 0;
  uint64_t PacketsReceivedACK = 0;
  uint64_t PacketsSentNAK = 0;
  uint64_t PacketsReceivedNAK = 0;
  uint64_t PacketsSentKM = 0;
  uint64_t PacketsReceivedKM = 0;
  uint64_t UsSndDuration = 0;
  uint64_t PacketsReceivedBelated = 0;
  uint64_t PacketsSendDrop = 0;
  uint64_t PacketsReceivedDrop = 0;
  uint64_t PacketsReceivedUndecrypt = 0;
  uint64_t BytesReceived = 0;
  uint64_t BytesSent = 0;
  uint64_t BytesSentUnique = 0;
  uint64_t BytesReceivedUnique = 0;
  uint64_t BytesReceivedLoss = 0;
  uint64_t BytesRetrans = 0;
  uint64_t BytesReceivedRetrans = 0;
  uint64_t BytesReceivedBelated = 0;
  uint64_t BytesSendDrop = 0;
  uint64_t BytesReceivedDrop = 0;
  uint64_t BytesReceivedUndecrypt = 0;
  // Microseconds between two packets, so a larger value is a slower sender: 100 means 10,000
  // packets a second.
  double UsPacketsSendPeriod = 0;
  uint64_t PacketsFlowWindow = 0;
  uint64_t PacketsFlightSize = 0;
  double MsRTT = 0;
  double MbpsSendRate = 0;
  double MbpsReceiveRate = 0;
  double MbpsLinkCapacity = 0;
  // Avail is the free room in a buffer, while the SendBuf and ReceiveBuf fields further down tell
  // what is waiting in it.
  uint64_t BytesAvailSendBuf = 0;
  uint64_t BytesAvailReceiveBuf = 0;
  double MbpsMaxBW = 0;
  uint64_t ByteMSS = 0;
  uint64_t PacketsSendBuf = 0;
  uint64_t BytesSendBuf = 0;
  uint64_t MsSendBuf = 0;
  // The delay of SRT's timestamp-based packet delivery; it is a setting of the connection and not
  // a measured time like MsSendBuf.
  uint64_t MsSendTsbPdDelay = 0;
  uint64_t PacketsReceiveBuf = 0;
  uint64_t BytesReceiveBuf = 0;
  uint64_t MsReceiveBuf = 0;
  uint64_t MsReceiveTsbPdDelay = 0;
  uint64_t PacketsReorderTolerance = 0;
  // A time and not a number of packets, in spite of the prefix; whole units only, since the type
  // has no fraction.
  uint64_t PacketsReceivedAvgBelatedTime = 0;
  double PacketsSendLossRate = 0;
  double PacketsReceivedLossRate = 0;
};

// Calls f(key, value) for the 53 fields in the order of the API records.
template <typename F>
void VisitFields(const Statistics& s, F&& f) {
  // f is called as an lvalue and never forwarded, so a callable with state keeps it from field to
  // field. It must take both uint64_t and double: a parameter fixed to uint64_t would compile and
  // cut an MsRTT of 0.4 to 0, and one fixed to double rounds counters above 2^53. The keys view
  // string literals, so f may keep them after the call.
  f(std::string_view("packetsSent"), s.PacketsSent);
  f(std::string_view("packetsReceived"), s.PacketsReceived);
  f(std::string_view("packetsSentUnique"), s.PacketsSentUnique);
  f(std::string_view("packetsReceivedUnique"), s.PacketsReceivedUnique);
  f(std::string_view("packetsSendLoss"), s.PacketsSendLoss);
  f(std::string_view("packetsReceivedLoss"), s.PacketsReceivedLoss);
  f(std::string_view("packetsRetrans"), s.PacketsRetrans);
  f(std::string_view("packetsReceivedRetrans"), s.PacketsReceivedRetrans);
  f(std::string_view("packetsSentACK"), s.PacketsSentACK);
  f(std::string_view("packetsReceivedACK"), s.PacketsReceivedACK);
  f(std::string_view("packetsSentNAK"), s.PacketsSentNAK);
  f(std::string_view("packetsReceivedNAK"), s.PacketsReceivedNAK);
  f(std::string_view("packetsSentKM"), s.PacketsSentKM);
  f(std::string_view("packetsReceivedKM"), s.PacketsReceivedKM);
  f(std::string_view("usSndDuration"), s.UsSndDuration);
  f(std::string_view("packetsReceivedBelated"), s.PacketsReceivedBelated);
  f(std::string_view("packetsSendDrop"), s.PacketsSendDrop);
  f(std::string_view("packetsReceivedDrop"), s.PacketsReceivedDrop);
  f(std::string_view("packetsReceivedUndecrypt"), s.PacketsReceivedUndecrypt);
  f(std::string_view("bytesReceived"), s.BytesReceived);
  f(std::string_view("bytesSent"), s.BytesSent);
  f(std::string_view("bytesSentUnique"), s.BytesSentUnique);
  f(std::string_view("bytesReceivedUnique"), s.BytesReceivedUnique);
  f(std::string_view("bytesReceivedLoss"), s.BytesReceivedLoss);
  f(std::string_view("bytesRetrans"), s.BytesRetrans);
  f(std::string_view("bytesReceivedRetrans"), s.BytesReceivedRetrans);
  f(std::string_view("bytesReceivedBelated"), s.BytesReceivedBelated);
  f(std::string_view("bytesSendDrop"), s.BytesSendDrop);
  f(std::string_view("bytesReceivedDrop"), s.BytesReceivedDrop);
  f(std::string_view("bytesReceivedUndecrypt"), s.BytesReceivedUndecrypt);
  f(std::string_view("usPacketsSendPeriod"), s.UsPacketsSendPeriod);
  f(std::string_view("packetsFlowWindow"), s.PacketsFlowWindow);
  f(std::string_view("packetsFlightSize"), s.PacketsFlightSize);
  f(std::string_view("msRTT"), s.MsRTT);
  f(std::string_view("mbpsSendRate"), s.MbpsSendRate);
  f(std::string_view("mbpsReceiveRate"), s.MbpsReceiveRate);
  f(std::string_view("mbpsLinkCapacity"), s.MbpsLinkCapacity);
  f(std::string_view("bytesAvailSendBuf"), s.BytesAvailSendBuf);
  f(std::string_view("bytesAvailReceiveBuf"), s.BytesAvailReceiveBuf);
  f(std::string_view("mbpsMaxBW"), s.MbpsMaxBW);
  f(std::string_view("byteMSS"), s.ByteMSS);
  f(std::string_view("packetsSendBuf"), s.PacketsSendBuf);
  f(std::string_view("bytesSendBuf"), s.BytesSendBuf);
  f(std::string_view("msSendBuf"), s.MsSendBuf);
  f(std::string_view("msSendTsbPdDelay"), s.MsSendTsbPdDelay);
  f(std::string_view("packetsReceiveBuf"), s.PacketsReceiveBuf);
  f(std::string_view("bytesReceiveBuf"), s.BytesReceiveBuf);
  f(std::string_view("msReceiveBuf"), s.MsReceiveBuf);
  f(std::string_view("msReceiveTsbPdDelay"), s.MsReceiveTsbPdDelay);
  f(std::string_view("packetsReorderTolerance"), s.PacketsReorderTolerance);
  f(std::string_view("packetsReceivedAvgBelatedTime"), s.PacketsReceivedAvgBelatedTime);
  f(std::string_view("packetsSendLossRate"), s.PacketsSendLossRate);
  f(std::string_view("packetsReceivedLossRate"), s.PacketsReceivedLossRate);
}

}  // namespace velm::protocols::srt
