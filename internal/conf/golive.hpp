// The Go Live program destination of a configuration.
//
// With "goLive" on, the path named by "goLiveSource" forwards its stream to
// the Go Live server as "live/program" over SRT, and the path named by
// "goLiveSource4K" as "live/program4k". Path validation adds that forward
// destination to the source paths (`ApplyGoLive`); the derived
// configurations build and recognise the same URL with `GoLiveDest` and
// `IsGoLiveDest`. An installation may carry a Go Live server of its own,
// which `ApplyBuiltinGoLive` puts in place before validation.
#pragma once

#include <string>
#include <string_view>

#include "internal/conf/build_constants.hpp"
#include "internal/conf/conf.hpp"

namespace velm::conf {

// The program destination URL of a Go Live path ("live/program" or
// "live/program4k"):
//   srt://<goLiveAddress>:<goLiveSRTPort>?[fc=131072&]latency=<ms>[&peeridletimeo=<ms>]
//       &streamid=publish:<path>:central:<password>
// The latency is "goLiveBuffer" when above zero, else "goLiveLatency", in
// whole milliseconds; with a buffer the flow window and the peer idle time-out
// (buffer plus 20 s) are added. Query values are form-encoded, keys sorted;
// an address holding ":" (IPv6) is written in square brackets.
[[nodiscard]] std::string GoLiveDest(const Conf& c, std::string_view golive_path, std::string_view password);

// Appends the Go Live destination (with "goLivePass") to the forward list of
// p when "goLive" is on and the path's name is "goLiveSource" ("live/program")
// or else "goLiveSource4K" ("live/program4k"). A path whose name is a regular
// expression is left alone.
void ApplyGoLive(Path& p, const Conf& c, std::string_view name);

// Whether d is a Go Live program destination of c: "goLive" is on and the
// destination's URL is, as exact text, the "live/program" or the
// "live/program4k" URL built with "goLivePass". Only `Dest` is looked at.
[[nodiscard]] bool IsGoLiveDest(const Conf& c, const ForwardDest& d);

// The built-in Go Live step of loading, run after the environment overrides
// and before validation. When the installation supplies both an address and
// a password and "goLiveHub" is off: "goLive" is switched on when no
// "goLivePass" was configured, the address, password and fingerprint take
// the built-in values, and the API and SRT ports take the built-in numbers
// when these are decimal integers (otherwise the setting stays). With no
// built-in values nothing changes.
void ApplyBuiltinGoLive(Conf& c, const BuiltinGoLiveValues& builtin);

}  // namespace velm::conf
