#include "internal/conf/redact.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "internal/conf/golive.hpp"
#include "internal/conf/path_name.hpp"

namespace velm::conf {
namespace {

// The secrets of the configuration, by key. Lists that hold secrets in their
// elements (authInternalUsers, webrtcICEServers2, webrtcICEServers, forward)
// are handled by key in Redact and in the patch operations.
constexpr std::array<std::pair<std::string_view, SecretKind>, 16> kGlobalSecrets = {{
    {"authHTTPAddress", SecretKind::URL},
    {"externalAuthenticationURL", SecretKind::URL},
    {"authJWTJWKS", SecretKind::URL},
    {"hlsCDNSecret", SecretKind::Whole},
    {"tunnelToken", SecretKind::Whole},
    {"dashboardPass", SecretKind::Whole},
    {"updateURL", SecretKind::URL},
    {"alertTelegramToken", SecretKind::Whole},
    {"alertWebhookURL", SecretKind::Whole},
    {"netlogURL", SecretKind::URL},
    {"edgePass", SecretKind::Whole},
    {"intercomURL", SecretKind::URL},
    {"clusterKey", SecretKind::Whole},
    {"goLivePass", SecretKind::Whole},
    {"goLiveHubURL", SecretKind::URL},
    {"captionsVMixAddress", SecretKind::URL},
}};

constexpr std::array<std::pair<std::string_view, SecretKind>, 9> kPathSecrets = {{
    {"source", SecretKind::URL},
    {"srtReadPassphrase", SecretKind::Whole},
    {"fallback", SecretKind::URL},
    {"publishPass", SecretKind::Whole},
    {"readPass", SecretKind::Whole},
    {"srtPublishPassphrase", SecretKind::Whole},
    {"publishKey", SecretKind::Whole},
    {"whepBearerToken", SecretKind::Whole},
    {"sourceRedirect", SecretKind::URL},
}};

template <size_t N>
SecretKind KindOf(const std::array<std::pair<std::string_view, SecretKind>, N>& table, std::string_view key) {
  for (const auto& [k, kind] : table) {
    if (k == key) return kind;
  }
  return SecretKind::None;
}

// The form-escaped mark, as it appears inside an SRT stream id.
constexpr std::string_view kRedactedEscaped = "%3Credacted%3E";

void RedactText(SecretKind kind, std::string& text) {
  if (text.empty()) return;
  if (kind == SecretKind::Whole) {
    text = std::string(kRedacted);
  } else if (kind == SecretKind::URL) {
    text = RedactURL(text);
  }
}

// A keyed setting of any type: only texts and credentials can be secrets.
template <typename T>
void RedactField(SecretKind kind, T& field) {
  if constexpr (std::is_same_v<T, std::string>) {
    RedactText(kind, field);
  } else if constexpr (std::is_same_v<T, Credential>) {
    RedactText(kind, field.Value);
  } else if constexpr (fields::IsOptional<T>) {
    if (field) RedactField(kind, *field);
  }
}

void RedactForward(Forward& forward, const Conf& c) {
  for (ForwardDest& d : forward) {
    d.Dest = IsGoLiveDest(c, d) ? RedactGoLiveDest(c, d) : RedactURL(d.Dest);
    RedactText(SecretKind::Whole, d.WHIPBearerToken);
  }
}

// The secrets of a path record or entry; c is the configuration before
// redaction (the Go Live destinations are recognised by its password).
template <typename P>
void RedactPathFields(P& p, const Conf& c) {
  (void)P::VisitFields(p, [](const fields::Info& info, auto& field) {
    RedactField(PathSecretKind(info.key), field);
    return common::Ok();
  });
  if constexpr (std::is_same_v<P, Path>) {
    RedactForward(p.Forward, c);
  } else {
    if (p.Forward) RedactForward(*p.Forward, c);
  }
}

}  // namespace

SecretKind GlobalSecretKind(std::string_view key) { return KindOf(kGlobalSecrets, key); }

SecretKind PathSecretKind(std::string_view key) { return KindOf(kPathSecrets, key); }

bool HasRedactionMark(std::string_view text) {
  return text.find(kRedacted) != std::string_view::npos || text.find(kRedactedEscaped) != std::string_view::npos;
}

std::string RedactURL(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t authority = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();

  // The secret ranges, in ascending order of position.
  std::vector<std::pair<size_t, size_t>> secrets;
  const size_t at = url.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos && at >= authority) {
    const size_t colon = url.find(':', authority);
    if (colon < at && colon + 1 < at) secrets.emplace_back(colon + 1, at - colon - 1);
  }
  if (authority_end < url.size() && url[authority_end] == '?') {
    size_t query_end = url.find('#', authority_end);
    if (query_end == std::string_view::npos) query_end = url.size();
    size_t pos = authority_end + 1;
    while (pos < query_end) {
      size_t end = url.find('&', pos);
      if (end == std::string_view::npos || end > query_end) end = query_end;
      const std::string_view pair = url.substr(pos, end - pos);
      const size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == "passphrase" && eq + 1 < pair.size()) {
        secrets.emplace_back(pos + eq + 1, pair.size() - eq - 1);
      }
      pos = end + 1;
    }
  }

  std::string out;
  size_t done = 0;
  for (const auto& [start, length] : secrets) {
    out.append(url.substr(done, start - done));
    out.append(kRedacted);
    done = start + length;
  }
  out.append(url.substr(done));
  return out;
}

std::string RedactLegacyICEServer(std::string_view text) {
  // "scheme:user:pass:host...", the form that validation reads.
  const size_t first = text.find(':');
  if (first == std::string_view::npos) return std::string(text);
  const size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::string(text);
  const size_t third = text.find(':', second + 1);
  if (third == std::string_view::npos || third == second + 1) return std::string(text);
  std::string out(text.substr(0, second + 1));
  out.append(kRedacted);
  out.append(text.substr(third));
  return out;
}

std::string RedactGoLiveDest(const Conf& c, const ForwardDest& d) {
  if (d.Dest == GoLiveDest(c, "live/program4k", c.GoLivePass)) return GoLiveDest(c, "live/program4k", kRedacted);
  return GoLiveDest(c, "live/program", kRedacted);
}

Conf Redact(const Conf& c) {
  Conf out = c.Clone();

  for (AuthInternalUser& u : out.AuthInternalUsers) RedactText(SecretKind::Whole, u.Pass.Value);
  (void)Conf::VisitFields(out, [](const fields::Info& info, auto& field) {
    RedactField(GlobalSecretKind(info.key), field);
    return common::Ok();
  });
  for (WebRTCICEServer& s : out.WebRTCICEServers2) RedactText(SecretKind::Whole, s.Password);
  if (out.WebRTCICEServers) {
    for (std::string& s : *out.WebRTCICEServers) s = RedactLegacyICEServer(s);
  }

  RedactPathFields(out.PathDefaults, c);
  if (out.OptionalPaths) {
    for (auto& [name, entry] : *out.OptionalPaths) RedactPathFields(entry.Values, c);
  }
  for (auto& [name, p] : out.Paths) {
    if (p.Edge && c.Edge) p.Source = EdgeSource(c, name, kRedacted, p.SRTBuffer);
    RedactPathFields(p, c);
  }
  return out;
}

}  // namespace velm::conf
