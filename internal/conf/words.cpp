/*
 * Converts word-valued settings between their configuration text and the values held in memory.
 * Enumerations use a FromWord and ToWord pair, while types that stay text use Normalize, which
 * checks the string and may rewrite it in place. Lists and transports decode from JSON, and their
 * environment forms first build a JSON value and then call the same UnmarshalJSON, so the accepted
 * words are defined once. Words must match exactly, including case, and a refused word is quoted
 * in the returned error.
 */
#include "internal/conf/words.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/format.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

namespace velm::conf {
namespace {

// The array size must equal the number of words given. A larger size would fill the rest with
// empty views, and an empty setting would then be accepted.
template <size_t N>
bool IsOneOfWords(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Decodes a JSON array of words with the element type's own decoder.
template <typename List>
common::Status DecodeList(const jsonwrapper::JSON& value, List& dst) {
  // Decoding goes into a temporary list, so a bad element leaves dst as it was. On success the old
  // contents are replaced, not extended.
  std::vector<typename List::value_type> list;
  if (auto st = jsonwrapper::DecodeValue(value, list); !st) return st;
  dst.assign(list.begin(), list.end());
  return common::Ok();
}

}  // namespace

common::Result<int> LogLevel::FromWord(std::string_view word) {
  if (word == "debug") return Debug;
  if (word == "info") return Info;
  if (word == "warn") return Warn;
  if (word == "error") return Error;
  return common::Fail(common::Sprintf("invalid log level: '%s'", word));
}

// Debug has no case of its own: it shares the default branch with any value outside the
// enumeration.
std::string_view LogLevel::ToWord(int v) {
  switch (v) {
    case Info: return "info";
    case Warn: return "warn";
    case Error: return "error";
    default: return "debug";
  }
}

common::Result<int> LogDestination::FromWord(std::string_view word) {
  if (word == "stdout") return Stdout;
  if (word == "file") return File;
  if (word == "syslog") return Syslog;
  return common::Fail(common::Sprintf("invalid log destination: %s", word));
}

// Syslog is covered by the default branch, which also catches unknown values.
std::string_view LogDestination::ToWord(int v) {
  switch (v) {
    case Stdout: return "stdout";
    case File: return "file";
    default: return "syslog";
  }
}

common::Status LogDestinations::UnmarshalJSON(const jsonwrapper::JSON& value) { return DecodeList(value, *this); }

common::Status LogDestinations::UnmarshalEnv(std::string_view, std::string_view value) {
  return UnmarshalJSON(detail::EnvListJSON(value));
}

common::Status AuthMethod::Normalize(std::string& text) {
  if (IsOneOfWords(text, std::array<std::string_view, 3>{"internal", "http", "jwt"})) return common::Ok();
  return common::Fail(common::Sprintf("invalid authMethod: '%s'", text));
}

common::Status AuthAction::Normalize(std::string& text) {
  if (IsOneOfWords(text, std::array<std::string_view, 6>{"publish", "read", "playback", "api", "metrics", "pprof"})) {
    return common::Ok();
  }
  return common::Fail(common::Sprintf("invalid auth action: '%s'", text));
}

// Aliases are rewritten before the check, so after success the text is one of "no", "optional" or
// "strict". For example, "true" becomes "strict" and then passes, while "maybe" reaches the error
// unchanged.
common::Status Encryption::Normalize(std::string& text) {
  // Texts only: a YAML boolean is refused earlier by the text decoding.
  if (text == "yes" || text == "true") text = "strict";
  if (text == "false") text = "no";
  if (IsOneOfWords(text, std::array<std::string_view, 3>{"no", "optional", "strict"})) return common::Ok();
  return common::Fail(common::Sprintf("invalid encryption: '%s'", text));
}

common::Result<int> HLSVariant::FromWord(std::string_view word) {
  if (word == "mpegts") return MPEGTS;
  if (word == "fmp4") return FMP4;
  if (word == "lowLatency") return LowLatency;
  return common::Fail(common::Sprintf("invalid HLS variant: '%s'", word));
}

std::string_view HLSVariant::ToWord(int v) {
  switch (v) {
    case MPEGTS: return "mpegts";
    case FMP4: return "fmp4";
    default: return "lowLatency";
  }
}

common::Status MoQTransport::Normalize(std::string& text) {
  // An empty text is replaced by the default before the check, so callers never see an empty
  // transport after success.
  if (text.empty()) text = "quic";
  if (text == "quic" || text == "webtransport") return common::Ok();
  return common::Fail(common::Sprintf("invalid MoQ transport '%s'", text));
}

// Unlike the MoQ transport, an empty text is refused here, as no default is filled in.
common::Status RecordFormat::Normalize(std::string& text) {
  if (text == "fmp4" || text == "mpegts") return common::Ok();
  return common::Fail(common::Sprintf("invalid record format '%s'", text));
}

common::Result<int> RTSPAuthMethod::FromWord(std::string_view word) {
  if (word == "basic") return Basic;
  if (word == "digest") return Digest;
  return common::Fail(common::Sprintf("invalid authentication method: '%s'", word));
}

std::string_view RTSPAuthMethod::ToWord(int v) { return v == Basic ? "basic" : "digest"; }

// Unwraps each element to its plain integer, keeping the order and any duplicates of the list.
std::vector<int> RTSPAuthMethods::ToAuthMethods() const {
  std::vector<int> out;
  out.reserve(size());
  for (const RTSPAuthMethod m : *this) out.push_back(m.Value);
  return out;
}

common::Status RTSPAuthMethods::UnmarshalJSON(const jsonwrapper::JSON& value) { return DecodeList(value, *this); }

common::Status RTSPAuthMethods::UnmarshalEnv(std::string_view, std::string_view value) {
  return UnmarshalJSON(detail::EnvListJSON(value));
}

common::Status RTSPRangeType::Normalize(std::string& text) {
  // The empty word is listed on purpose: an unset range type is valid and stays empty.
  if (IsOneOfWords(text, std::array<std::string_view, 4>{"", "npt", "clock", "smpte"})) return common::Ok();
  return common::Fail(common::Sprintf("invalid rtsp range type: '%s'", text));
}

// Gives display names, which differ from the configuration words: "UDP-multicast" is not accepted
// by UnmarshalJSON, which expects "multicast". Use MarshalJSON for text that must be read back.
std::string RTSPTransport::String() const {
  if (!Protocol) return "automatic";
  switch (*Protocol) {
    case RTSPProtocolUDP: return "UDP";
    case RTSPProtocolUDPMulticast: return "UDP-multicast";
    case RTSPProtocolTCP: return "TCP";
  }
  // Reached only when Protocol holds a value outside the three cases.
  return "unknown";
}

common::Status RTSPTransport::UnmarshalJSON(const jsonwrapper::JSON& value) {
  auto text = detail::DecodeText(value);
  if (!text) return common::Fail(text.error());
  if (*text == "automatic") {
    // Automatic selection is stored as an absent protocol, so code must test Protocol before
    // dereferencing it.
    Protocol.reset();
  } else if (*text == "udp") {
    Protocol = RTSPProtocolUDP;
  } else if (*text == "multicast") {
    Protocol = RTSPProtocolUDPMulticast;
  } else if (*text == "tcp") {
    Protocol = RTSPProtocolTCP;
  } else {
    // Protocol has not been touched on this path, so a refused word keeps the earlier choice.
    return common::Fail(common::Sprintf("invalid transport '%s'", *text));
  }
  return common::Ok();
}

// Writes the same lowercase words that UnmarshalJSON reads, with "automatic" for an absent
// protocol.
jsonwrapper::JSON RTSPTransport::MarshalJSON() const {
  if (!Protocol) return "automatic";
  switch (*Protocol) {
    case RTSPProtocolUDP: return "udp";
    case RTSPProtocolUDPMulticast: return "multicast";
    default: return "tcp";
  }
}

common::Status RTSPTransport::UnmarshalEnv(std::string_view, std::string_view value) {
  auto json = detail::EnvJSON(value);
  if (!json) return common::Fail(json.error());
  return UnmarshalJSON(*json);
}

common::Status RTSPTransports::UnmarshalJSON(const jsonwrapper::JSON& value) {
  std::vector<std::string> words;
  if (auto st = jsonwrapper::DecodeValue(value, words); !st) return st;
  // Words are collected in a separate set and moved over only at the end. With ["udp", "x"] the
  // second word fails and the current transports stay unchanged. "automatic" is not a valid
  // element here, unlike for the single transport.
  RTSPTransports set;
  for (const std::string& w : words) {
    if (w == "udp") {
      set.insert(RTSPProtocolUDP);
    } else if (w == "multicast") {
      set.insert(RTSPProtocolUDPMulticast);
    } else if (w == "tcp") {
      set.insert(RTSPProtocolTCP);
    } else {
      return common::Fail(common::Sprintf("invalid transport: %s", w));
    }
  }
  *this = std::move(set);
  return common::Ok();
}

jsonwrapper::JSON RTSPTransports::MarshalJSON() const {
  std::vector<std::string> words;
  for (const conf::RTSPProtocol p : *this) {
    switch (p) {
      case RTSPProtocolUDP: words.emplace_back("udp"); break;
      case RTSPProtocolUDPMulticast: words.emplace_back("multicast"); break;
      case RTSPProtocolTCP: words.emplace_back("tcp"); break;
    }
  }
  // Sorting the words makes the output independent of the set's iteration order: UDP and multicast
  // are written as ["multicast", "udp"].
  std::sort(words.begin(), words.end());
  jsonwrapper::JSON out = jsonwrapper::JSON::array();
  for (std::string& w : words) out.push_back(std::move(w));
  return out;
}

common::Status RTSPTransports::UnmarshalEnv(std::string_view, std::string_view value) {
  return UnmarshalJSON(detail::EnvListJSON(value));
}

}  // namespace velm::conf
