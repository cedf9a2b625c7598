// The product's own global settings: tunnel services, the dashboard's
// appearance, Go Live, captions and the cluster.
//
// `Conf::Validate` runs the checks at fixed points of its sequence; each
// returns the first violation. The appearance check also fills the defaults
// of empty appearance settings and may give one notice (a deleted custom
// theme). The cluster and the dashboard call the other operations directly.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "internal/conf/conf.hpp"

namespace velm::conf {

// The built-in themes of the dashboard, in the order in which they are offered.
inline constexpr std::array<std::string_view, 7> AppearanceBuiltinThemes = {
    "system", "light", "dark", "graphite", "ocean", "forest", "paper"};
// The dashboard sizes, in percent.
inline constexpr std::array<int64_t, 4> AppearanceSizes = {90, 100, 110, 125};
// The services that the tunnel may carry.
inline constexpr std::array<std::string_view, 12> TunnelServices = {
    "rtsp", "rtmp", "hls", "webrtc", "srt", "moq", "playback", "api", "metrics", "pprof", "dashboard", "share"};
// The languages of the captions.
inline constexpr std::array<std::string_view, 3> CaptionsLanguages = {"tl", "en", "auto"};
// The encoders of burnt-in captions.
inline constexpr std::array<std::string_view, 5> CaptionsBurnInEncoders = {"auto", "amf", "qsv", "nvenc", "x264"};

// Whether a number is a TCP or UDP port number (1 to 65535).
inline bool InPortRange(int64_t port) { return port >= 1 && port <= 65535; }

// "tunnelServices": only known services, each once.
[[nodiscard]] common::Status CheckTunnelServices(const Conf& c);

// One custom theme: id, name, base and the four colours.
[[nodiscard]] common::Status ValidateAppearanceTheme(const AppearanceTheme& t);

// The appearance settings; fills empty ones with their defaults and replaces
// a deleted custom theme by "system" (with a notice).
[[nodiscard]] common::Status ValidateAppearance(Conf& c, const WarnFunc& warn);

[[nodiscard]] common::Status ValidateGoLive(const Conf& c);
[[nodiscard]] common::Status ValidateCaptions(const Conf& c);
[[nodiscard]] common::Status ValidateCluster(const Conf& c);
// "clusterPin" and "clusterSpare" of the resolved paths.
[[nodiscard]] common::Status ValidateClusterPaths(const Conf& c);

// The path whose speech is captioned: "captionsSource", or "goLiveSource"
// when that is empty.
[[nodiscard]] std::string CaptionsSourcePath(const Conf& c);

// Whether the cluster is on ("standby" or "balance").
[[nodiscard]] bool ClusterOn(const Conf& c);

// Nothing for 1 to 40 letters, digits, "-" and "_"; else "invalid
// 'clusterName': use 1 to 40 letters, digits, '-' and '_'".
[[nodiscard]] common::Status ValidClusterName(std::string_view name);

// The name under which a cluster is known to the hub: "<org>_<cluster>" when
// the part before the first "_" is a hosted organisation ("org-" and
// lower-case words joined by "-", at most 40 bytes), then the part after it
// must be a valid cluster name; otherwise the whole text must be one.
[[nodiscard]] common::Status ValidHubClusterName(std::string_view name);

// A new cluster key: 32 random bytes in standard base64 with padding.
[[nodiscard]] std::string NewClusterKey();

// The 32 bytes of a cluster key (white space around it ignored); fails with
// "invalid 'clusterKey': join the cluster again with a join code".
[[nodiscard]] common::Result<common::Bytes> DecodeClusterKey(std::string_view key);

// The NDI machine name of a path when the cluster shares NDI names: the
// upper-cased prefix ("ndiNamePrefix", or "VELM Live"), "-" and the
// upper-cased path name, with runs of characters other than A-Z, 0-9 and "-"
// turned into one "-", without "-" at either end, at most 63 bytes.
[[nodiscard]] std::string NDIMachineName(const Conf& c, std::string_view path_name);

}  // namespace velm::conf
