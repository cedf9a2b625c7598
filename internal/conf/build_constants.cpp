/*
 * Turns build-time macros into accessors; both service URLs are composed from the one host name,
 * so a build that defines another host moves them together.
 */
#include "internal/conf/build_constants.hpp"

// Given by the build (internal/conf/CMakeLists.txt); the fallbacks keep a
// build without them working.
#ifndef VELM_SERVICE_HOST
#define VELM_SERVICE_HOST "relay.velmlive.com"
#endif
#ifndef VELM_TELEGRAM_API_URL
#define VELM_TELEGRAM_API_URL "https://api.telegram.org"
#endif
#ifndef VELM_PUBLIC_IP_URL
#define VELM_PUBLIC_IP_URL "https://api.ipify.org"
#endif
#ifndef VELM_UPDATE_PUBLIC_KEY
#define VELM_UPDATE_PUBLIC_KEY ""
#endif

namespace velm::conf {

std::string_view ServiceHost() { return VELM_SERVICE_HOST; }

// The host is copied into a string first, since + cannot join a literal and a string_view.
std::string ServiceURL() { return "https://" + std::string(ServiceHost()); }

std::string ServiceJournalURL() { return ServiceURL() + "/netlog/"; }

std::string_view UpdatePublicKey() { return VELM_UPDATE_PUBLIC_KEY; }

std::string_view TelegramAPIURL() { return VELM_TELEGRAM_API_URL; }

std::string_view PublicIPURL() { return VELM_PUBLIC_IP_URL; }

BuiltinGoLiveValues BuiltinGoLive() { return {}; }

}  // namespace velm::conf
