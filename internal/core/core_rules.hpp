// When the core builds and closes its components: for each component the
// switch that asks for it, the settings whose change closes it on a reload,
// and the components whose closing closes it too.
#pragma once

#include <bitset>

#include "internal/conf/conf.hpp"
#include "internal/core/components.hpp"

namespace velm::core::rules {

// The core's own components, numbered after the slots.
enum class Own : int {
  Logger = static_cast<int>(Slot::Count),
  AuthManager,
  PathManager,
  Count,
};

inline constexpr size_t kUnitCount = static_cast<size_t>(Own::Count);
using Units = std::bitset<kUnitCount>;

[[nodiscard]] constexpr size_t Index(Slot s) { return static_cast<size_t>(s); }
[[nodiscard]] constexpr size_t Index(Own o) { return static_cast<size_t>(o); }

// Whether the configuration asks for the slot's component (the record
// cleaner: a resolved path deletes old recordings; the journal and the
// cluster node are started outside the build).
[[nodiscard]] bool Wanted(Slot s, const conf::Conf& c);

// Whether one of the component's own settings differs between a and b.
[[nodiscard]] bool SettingsChanged(size_t unit, const conf::Conf& a, const conf::Conf& b);

// The components whose closing closes this one.
[[nodiscard]] Units DependsOn(size_t unit);

// The components that a reload from a to b closes: changed settings, then
// everything that depends on a closed component.
[[nodiscard]] Units Closing(const conf::Conf& a, const conf::Conf& b);

// The WebRTC server's additional hosts: the configured ones, and the tunnel
// relay's host at the end when the tunnel serves "webrtc".
[[nodiscard]] std::vector<std::string> WebRTCAdditionalHosts(const conf::Conf& c);

// The largest RTP payload: the UDP payload less the RTP header, and less
// the SRTP tag as well when RTSP may be encrypted.
[[nodiscard]] int RTPMaxPayloadSize(const conf::Conf& c);

// Whether at least one resolved path deletes old recordings.
[[nodiscard]] bool AnyPathDeletesRecordings(const conf::Conf& c);

}  // namespace velm::core::rules
