/*
 * Converts between ICE server lists and Link header values. Marshal writes one string per server;
 * Unmarshal passes each value to ReadValue, which consumes it from left to right and leaves the
 * two quoted strings to readQuotedCredential. Both directions share the relation and credential
 * type literals, but Marshal spells out the username and credential pieces itself, so those must
 * change in step with kUsername and kCredential.
 */
#include "internal/protocols/whip/link_header.hpp"

#include "common/format.hpp"

namespace velm::protocols::whip {

namespace {

// The leading ">" closes the URL, so a ">" within a URL ends it only when the whole sequence
// follows.
constexpr std::string_view kRelation = R"(>; rel="ice-server")";
// Stops before the opening quote, because readQuotedCredential expects to find that quote itself.
constexpr std::string_view kUsername = "; username=";
constexpr std::string_view kCredential = "; credential=";
constexpr std::string_view kCredentialType = R"(; credential-type="password")";

// Inside quotes: a backslash becomes two, a double quote a backslash and a
// double quote.
std::string EscapeCredential(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// "invalid link header: '<%s'": the failures after the leading "<" show the
// text they stopped at behind a "<" of their own.
common::Error Invalid(std::string_view shown) {
  return common::Error(common::Sprintf("invalid link header: '<%s'", shown));
}

common::Result<webrtclib::transport::ICEServer> ReadValue(std::string_view value) {
  if (value.empty() || value.front() != '<') {
    return common::Fail(common::Sprintf("invalid link header: '%s'", value));
  }
  const std::string_view rest = value.substr(1);
  const size_t rel = rest.find(kRelation);
  if (rel == std::string_view::npos) return common::Fail(Invalid(rest));

  webrtclib::transport::ICEServer server;
  server.URLs.emplace_back(rest.substr(0, rel));
  std::string_view params = rest.substr(rel + kRelation.size());
  if (params.empty()) return server;

  if (!params.starts_with(kUsername)) return common::Fail(Invalid(params));
  auto user = readQuotedCredential(params.substr(kUsername.size()));
  // A failed read has an empty Rest, so the error shows a bare "<"; an empty but well-formed name
  // shows the text after its closing quote.
  if (!user.Ok || user.Value.empty()) return common::Fail(Invalid(user.Rest));

  params = user.Rest;
  if (!params.starts_with(kCredential)) return common::Fail(Invalid(params));
  auto credential = readQuotedCredential(params.substr(kCredential.size()));
  if (!credential.Ok) return common::Fail(Invalid(""));

  params = credential.Rest;
  if (!params.starts_with(kCredentialType)) return common::Fail(Invalid(params));
  if (params.size() != kCredentialType.size()) return common::Fail(Invalid(params.substr(kCredentialType.size())));

  server.Username = std::move(user.Value);
  server.Credential = std::move(credential.Value);
  return server;
}

}  // namespace

std::vector<std::string> LinkHeader::Marshal() const {
  std::vector<std::string> out;
  out.reserve(Servers.size());
  for (const auto& s : Servers) {
    std::string v = "<";
    if (!s.URLs.empty()) v += s.URLs.front();
    v += kRelation;
    if (!s.Username.empty()) {
      v += R"(; username=")";
      v += EscapeCredential(s.Username);
      v += R"("; credential=")";
      v += EscapeCredential(s.Credential);
      v += '"';
      v += kCredentialType;
    }
    out.push_back(std::move(v));
  }
  return out;
}

common::Status LinkHeader::Unmarshal(const std::vector<std::string>& values) {
  // Sizing first drops the old servers and gives values after a failure their empty entries: if
  // the second of three fails, entry 0 is filled, 1 and 2 are empty.
  Servers.assign(values.size(), {});
  for (size_t i = 0; i < values.size(); ++i) {
    auto server = ReadValue(values[i]);
    if (!server) return common::Fail(std::move(server).error());
    Servers[i] = std::move(*server);
  }
  return common::Ok();
}

QuotedCredential readQuotedCredential(std::string_view text) {
  if (text.empty() || text.front() != '"') return {};
  QuotedCredential out;
  bool escaped = false;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // The first backslash is held back and the second adds one and clears the flag, so `\\\"`
    // reads as `\"`.
    if (c == '\\') {
      if (escaped) out.Value += '\\';
      escaped = !escaped;
    } else if (c == '"') {
      if (!escaped) {
        out.Rest = text.substr(i + 1);
        out.Ok = true;
        return out;
      }
      out.Value += '"';
      escaped = false;
    } else {
      // Returning a fresh result discards the characters gathered so far.
      if (escaped) return {};
      out.Value += c;
    }
  }
  return {};
}

}  // namespace velm::protocols::whip
