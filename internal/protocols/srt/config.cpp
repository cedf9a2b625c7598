#include "internal/protocols/srt/config.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <optional>

#include "common/format.hpp"
#include "common/url.hpp"

namespace velm::protocols::srt {

namespace {

// The match is exact and case-sensitive: "ON" is neither true nor false and gives nullopt, which
// setBool takes as "keep the current value".
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

// A decimal number that fits T; nothing otherwise (a sign on an unsigned
// type, trailing text, overflow).
template <typename T>
std::optional<T> parseNumber(std::string_view v) {
  T out{};
  // std::from_chars does not accept a leading plus, so it is removed here: "+5" gives 5, while a
  // lone "+" becomes empty and is rejected on the next line.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Both conditions are needed. "5x" parses without an error but stops before the x, and
  // 4294967296 for a uint32_t consumes every digit but reports a range error.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

// T is deduced from the field, so the field's own type sets the accepted range: "-1" is fine for
// the int64_t MaxBW and ignored for the uint32_t FC.
template <typename T>
void setNumber(T& field, std::string_view v) {
  if (auto n = parseNumber<T>(v)) field = *n;
}

void setBool(bool& field, std::string_view v) {
  if (auto b = parseBool(v)) field = *b;
}

void setMilliseconds(Config::Milliseconds& field, std::string_view v) {
  // Bounded so that a conversion to microseconds or nanoseconds cannot overflow.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000;
  // The limit works out at 9223372036854 ms; a value beyond it in either direction is ignored, not
  // clamped. Negative values get through here and are left to Validate.
  if (auto n = parseNumber<int64_t>(v); n && *n <= limit && *n >= -limit) field = Config::Milliseconds(*n);
}

// The first value of every key, decoded; pairs that do not decode are left
// out, as URL query readers do.
std::map<std::string, std::string, std::less<>> parseQuery(std::string_view raw) {
  std::map<std::string, std::string, std::less<>> out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A semicolon discards the whole pair, not just the part after it: "fc=1;mss=1300&mss=1400"
    // leaves one entry, mss=1400.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = common::QueryUnescape(pair.substr(0, eq));
    // A key without "=" gets an empty value, which UnmarshalQuery then skips. Splitting comes
    // before unescaping, so an escaped "&" or "=" stays part of the text.
    auto value = common::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    // The first value wins even if it turns out to be useless: with "mss=abc&mss=1400" the map
    // holds "abc" and MSS keeps its old value.
    out.emplace(std::move(*key), std::move(*value));  // keeps the first
  }
  return out;
}

}  // namespace

common::Result<std::string> Config::UnmarshalURL(std::string_view url) {
  auto u = common::ParseURL(url);
  if (!u) return common::Fail(u.error());
  // The scheme is checked before the query is applied, so a URL that fails leaves the Config as it
  // was.
  if (u->Scheme != "srt") return common::Fail("the URL doesn't seem to be an srt:// URL");
  UnmarshalQuery(u->RawQuery);
  return u->Host;
}

void Config::UnmarshalQuery(std::string_view raw_query) {
  // The map yields keys in sorted order, not in query order. That is harmless because each key
  // writes a different field; relations between fields are settled in Validate.
  for (const auto& [key, v] : parseQuery(raw_query)) {
    if (v.empty()) continue;
    if (key == "congestion") {
      Congestion = v;
    } else if (key == "conntimeo") {
      setMilliseconds(ConnectionTimeout, v);
    } else if (key == "drifttracer") {
      setBool(DriftTracer, v);
    } else if (key == "enforcedencryption") {
      setBool(EnforcedEncryption, v);
    } else if (key == "fc") {
      setNumber(FC, v);
    } else if (key == "groupconnect") {
      setBool(GroupConnect, v);
    } else if (key == "groupstabtimeo") {
      setMilliseconds(GroupStabilityTimeout, v);
    } else if (key == "inputbw") {
      setNumber(InputBW, v);
    } else if (key == "iptos") {
      setNumber(IPTOS, v);
    } else if (key == "ipttl") {
      setNumber(IPTTL, v);
    } else if (key == "ipv6only") {
      setNumber(IPv6Only, v);
    } else if (key == "kmpreannounce") {
      setNumber(KMPreAnnounce, v);
    } else if (key == "kmrefreshrate") {
      setNumber(KMRefreshRate, v);
    } else if (key == "latency") {
      setMilliseconds(Latency, v);
    } else if (key == "lossmaxttl") {
      setNumber(LossMaxTTL, v);
    } else if (key == "maxbw") {
      setNumber(MaxBW, v);
    } else if (key == "messageapi") {
      setBool(MessageAPI, v);
    } else if (key == "mininputbw") {
      setNumber(MinInputBW, v);
    } else if (key == "mss") {
      setNumber(MSS, v);
    } else if (key == "nakreport") {
      setBool(NAKReport, v);
    } else if (key == "oheadbw") {
      setNumber(OverheadBW, v);
    } else if (key == "packetfilter") {
      PacketFilter = v;
    } else if (key == "passphrase") {
      Passphrase = v;
    } else if (key == "payloadsize") {
      setNumber(PayloadSize, v);
    } else if (key == "pbkeylen") {
      setNumber(PBKeylen, v);
    } else if (key == "peeridletimeo") {
      setMilliseconds(PeerIdleTimeout, v);
    } else if (key == "peerlatency") {
      setMilliseconds(PeerLatency, v);
    } else if (key == "rcvbuf") {
      setNumber(ReceiverBufferSize, v);
    } else if (key == "rcvlatency") {
      setMilliseconds(ReceiverLatency, v);
    } else if (key == "sndbuf") {
      setNumber(SendBufferSize, v);
    } else if (key == "snddropdelay") {
      setMilliseconds(SendDropDelay, v);
    } else if (key == "streamid") {
      StreamId = v;
    } else if (key == "tlpktdrop") {
      setBool(TooLatePacketDrop, v);
    } else if (key == "transtype") {
      TransmissionType = v;
    } else if (key == "tsbpdmode") {
      setBool(TSBPDMode, v);
    }
  }
}

common::Status Config::Validate() {
  // This check precedes the assignments below, so a refused transmission type leaves the other
  // fields untouched. A later failure returns with those assignments already made.
  if (TransmissionType != "live") return common::Fail("config: TransmissionType must be 'live'");
  Congestion = "live";
  NAKReport = true;
  TooLatePacketDrop = true;
  TSBPDMode = true;

  if (ConnectionTimeout <= Milliseconds(0)) return common::Fail("config: ConnectionTimeout must be greater than 0");
  if (GroupConnect) return common::Fail("config: GroupConnect is not supported");
  if (IPTOS > 255) return common::Fail("config: IPTOS must be lower than 255");
  if (IPTTL > 255) return common::Fail("config: IPTTL must be between 1 and 255");
  if (IPv6Only > 0) return common::Fail("config: IPv6Only is not supported");
  // A refresh rate of 0 skips the check. Otherwise the upper bound is inclusive after integer
  // division: a rate of 1000 accepts an announcement of 500 and refuses 501.
  if (KMRefreshRate != 0 && (KMPreAnnounce < 1 || KMPreAnnounce > KMRefreshRate / 2)) {
    return common::Fail("config: KMPreAnnounce must be greater than 1 and smaller than KMRefreshRate/2");
  }
  // The copy has to come before the two sign checks further down: latency=0 with peerlatency=-1
  // passes because the -1 has been replaced by then.
  if (Latency >= Milliseconds(0)) {
    PeerLatency = Latency;
    ReceiverLatency = Latency;
  }
  if (MinVersion != RequiredMinVersion) {
    return common::Fail(common::Sprintf("config: MinVersion must be %#06x", RequiredMinVersion));
  }
  // Besides its own range, this protects the unsigned subtraction MSS - PayloadHeaderRoom below,
  // which would wrap around for an MSS under 44.
  if (MSS < MinMSS || MSS > MaxMSS) {
    return common::Fail(common::Sprintf("config: MSS must be between %d and %d (both inclusive)", MinMSS, MaxMSS));
  }
  if (!NAKReport) return common::Fail("config: NAKReport must be enabled");
  if (OverheadBW < 10 || OverheadBW > 100) return common::Fail("config: OverheadBW must be between 10 and 100");
  if (!PacketFilter.empty()) return common::Fail("config: PacketFilter are not supported");
  // An empty passphrase passes, and the length is counted in bytes after URL decoding, not in
  // characters.
  if (!Passphrase.empty() && (Passphrase.size() < MinPassphraseLength || Passphrase.size() > MaxPassphraseLength)) {
    return common::Fail(common::Sprintf("config: Passphrase must be between %d and %d bytes long",
                                        MinPassphraseLength, MaxPassphraseLength));
  }
  if (PayloadSize < MinPayloadSize || PayloadSize > MaxPayloadSize) {
    return common::Fail(common::Sprintf("config: PayloadSize must be between %d and %d (both inclusive)",
                                        MinPayloadSize, MaxPayloadSize));
  }
  // A smaller MSS needs a smaller payload too: mss=1400 alone fails, because the default payload
  // of 1456 exceeds 1400 - 44 = 1356.
  if (PayloadSize > MSS - PayloadHeaderRoom) {
    return common::Fail(common::Sprintf("config: PayloadSize must not be larger than %d (MSS - %d)",
                                        MSS - PayloadHeaderRoom, PayloadHeaderRoom));
  }
  if (PBKeylen != 16 && PBKeylen != 24 && PBKeylen != 32) {
    return common::Fail("config: PBKeylen must be 16, 24, or 32 bytes");
  }
  if (PeerLatency < Milliseconds(0)) return common::Fail("config: PeerLatency must be greater than 0");
  if (ReceiverLatency < Milliseconds(0)) return common::Fail("config: ReceiverLatency must be greater than 0");
  if (SendDropDelay < Milliseconds(0)) return common::Fail("config: SendDropDelay must be greater than 0");
  if (StreamId.size() > MaxStreamIDLength) {
    return common::Fail(
        common::Sprintf("config: StreamId must be shorter than or equal to %d bytes", MaxStreamIDLength));
  }
  if (!TooLatePacketDrop) return common::Fail("config: TooLatePacketDrop must be enabled");
  if (!TSBPDMode) return common::Fail("config: TSBPDMode must be enabled");
  return common::Ok();
}

int64_t MPEGTSPayloadSize(int64_t udp_max_payload_size) {
  const int64_t n = udp_max_payload_size - 16;
  // Returned without rounding, so a size of 0 gives -16 and not 0. Callers must check for a result
  // of 0 or less before converting it to an unsigned payload size.
  if (n <= 0) return n;
  // Integer division drops the partial packet: 1452 - 16 = 1436 holds 7 packets, and 7 * 188 =
  // 1316.
  return (n / 188) * 188;
}

}  // namespace velm::protocols::srt
