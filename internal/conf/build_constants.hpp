// The values that a build of the program fixes, gathered in one place.
//
// The hosted service (the maker's server that offers the relay, the VPS
// edge, the Go Live server, the journal collector and updates) is reached at
// one host name, the service host. It is the default of the settings
// "tunnelServerAddress", "edgeAddress" and "goLiveAddress", and the base of
// the defaults of "updateURL", "netlogURL" and "intercomURL"; every one of
// those settings overrides it. A setting "is the service host" when its text
// equals `ServiceHost()` exactly.
//
// Alerts reach the Telegram Bot API at `TelegramAPIURL()`, the public
// service unless a build (or a test, which passes its own address to the
// sender) says otherwise.
//
// The dashboard learns this computer's public address from a what-is-my-IP
// service at `PublicIPURL()`, which answers a GET with the caller's address
// as plain text; the dashboard lets the environment variable
// NORIX_PUBLIC_IP_URL replace it (empty: no detection).
//
// A build chooses these values when it is configured (CMake cache variables
// VELM_SERVICE_HOST, VELM_UPDATE_PUBLIC_KEY, VELM_TELEGRAM_API_URL and
// VELM_PUBLIC_IP_URL);
// nothing here is read at run time. No secret is ever compiled in: the update
// key is a public key, and the built-in Go Live server values hold no
// password.
#pragma once

#include <string>
#include <string_view>

namespace velm::conf {

// The host name of the hosted service.
[[nodiscard]] std::string_view ServiceHost();

// "https://" and the service host.
[[nodiscard]] std::string ServiceURL();

// The service's journal address: "https://", the service host, "/netlog/".
[[nodiscard]] std::string ServiceJournalURL();

// The Ed25519 public key that signs the update files, in standard base64
// (44 characters), or empty when the build carries none; without a key the
// program makes no self-updater.
[[nodiscard]] std::string_view UpdatePublicKey();

// The base address of the Telegram Bot API, without a trailing "/":
// "https://api.telegram.org" by default.
[[nodiscard]] std::string_view TelegramAPIURL();

// The what-is-my-IP service: "https://api.ipify.org" by default; empty when
// a build carries none.
[[nodiscard]] std::string_view PublicIPURL();

// The Go Live server that an installation may carry apart from the
// configuration file. This build carries none: every value is empty, so the
// built-in Go Live step changes nothing.
struct BuiltinGoLiveValues {
  std::string Address;
  std::string APIPort;
  std::string SRTPort;
  std::string Pass;
  std::string Fingerprint;
};

[[nodiscard]] BuiltinGoLiveValues BuiltinGoLive();

}  // namespace velm::conf
