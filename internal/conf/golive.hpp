// The Go Live program destination of a configuration.
//
// With "goLive" on, the path named by "goLiveSource" forwards its stream to
// the Go Live server as "live/program" over SRT, and the path named by
// "goLiveSource4K" as "live/program4k". Path validation adds that forward
// destination to the source paths (`ApplyGoLive`); the derived
// configurations build and recognise the same URL with `GoLiveDest`.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace velm::conf
