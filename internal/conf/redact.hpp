// The redacted copy of a configuration, as the control API and the dashboard
// show it.
//
// `Redact` returns a deep copy in which every secret is replaced by the mark
// "<redacted>": passwords, tokens, keys and passphrases as a whole, and the
// password or SRT passphrase inside a URL (rtsp://user:<redacted>@host/x,
// srt://host:1?passphrase=<redacted>). Empty secrets stay empty, so a view
// never claims a secret that is not set. The Go Live program destination and
// the edge source of a path carry their password inside the SRT stream id and
// are rebuilt with the mark (form-escaped there: "%3Credacted%3E").
//
// The patch operations of `Conf` (conf.hpp) read the mark back: a secret sent
// as the mark keeps the stored secret, so saving a redacted view unchanged
// changes no secret. The secrets are listed once, in redact.cpp, and both
// directions use that list.
#pragma once

#include <string>
#include <string_view>

#include "internal/conf/conf.hpp"

namespace velm::conf {

// The mark that stands for a secret in a redacted view.
inline constexpr std::string_view kRedacted = "<redacted>";

// A deep copy of c with every secret replaced by the mark; c is not changed.
[[nodiscard]] Conf Redact(const Conf& c);

// The Go Live program destination URL built with the mark as password: the
// "live/program4k" form when d is the 4K destination of c, else the
// "live/program" form.
[[nodiscard]] std::string RedactGoLiveDest(const Conf& c, const ForwardDest& d);

// The URL with the password of its user information and the value of its
// "passphrase" query parameter replaced by the mark (when not empty). A text
// without "://" is returned unchanged.
[[nodiscard]] std::string RedactURL(std::string_view url);

// A legacy ICE server text ("turn:user:pass:host:port") with its password
// replaced by the mark; a text without credentials is returned unchanged.
[[nodiscard]] std::string RedactLegacyICEServer(std::string_view text);

// Whether the text carries the mark, plain or form-escaped.
[[nodiscard]] bool HasRedactionMark(std::string_view text);

// How a keyed setting holds a secret: not at all, as its whole value, or
// inside a URL (see RedactURL). Lists that hold secrets in their elements
// (internal users, ICE servers, forward destinations) are handled by key.
enum class SecretKind { None, Whole, URL };
[[nodiscard]] SecretKind GlobalSecretKind(std::string_view key);
[[nodiscard]] SecretKind PathSecretKind(std::string_view key);

}  // namespace velm::conf
