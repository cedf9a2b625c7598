/*
 * Checks a path entry of the configuration and brings it into its final form. Path::Validate runs
 * numbered steps in a fixed order and stops at the first error; early steps settle the name, the
 * expression and the source, and later ones judge the source by its beginning. Old keys are copied
 * into their replacements along the way. Some steps also write outside the path: old credentials
 * become users of the Conf, and a secondary camera stream hands its settings to its primary.
 * Sources, forwards, redirects and the fallback share the small URL and redirect checks at the
 * top.
 */
#include "internal/conf/path_validate.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <typeinfo>
#include <variant>

#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/golive.hpp"
#include "internal/conf/inputs.hpp"
#include "internal/conf/path_name.hpp"

namespace velm::conf {
namespace {

// Replaces every "$G" followed by digits: by "1935" after a ":" (a port),
// by "abc" elsewhere (a host or path part).
std::string ReplaceGroupPlaceholders(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // The bound on i + 2 demands at least one digit. A bare "$G" is therefore copied as it stands,
    // and is left for the URL parser to judge.
    if (text[i] == '$' && i + 2 < text.size() && text[i + 1] == 'G' && text[i + 2] >= '0' && text[i + 2] <= '9') {
      // The whole run of digits belongs to the placeholder, so "$G10" is replaced once and leaves
      // no stray "0" behind.
      size_t end = i + 2;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      out += (i > 0 && text[i - 1] == ':') ? "1935" : "abc";
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// An IPv6 host is full of colons, so in the bracketed form only a colon right after "]" counts. In
// "[::1]:5000" the bracket is at index 4 and index 5 holds ":", which gives true; "[::1]" ends at
// the bracket and gives false.
bool HasPort(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t end = host.find(']');
    return end != host.npos && end + 1 < host.size() && host[end + 1] == ':';
  }
  return host.find(':') != host.npos;
}

}  // namespace

common::Result<common::URL> ValidateURL(std::string_view text) {
  auto u = common::ParseURL(ReplaceGroupPlaceholders(text));
  if (!u || u->Scheme.empty() || u->Host.empty()) {
    return common::Fail(common::Sprintf("'%s' is not a valid URL", text));
  }
  if (u->User) {
    // PasswordSet tells "user@host" (no password part, refused) from "user:@host" (an empty
    // password given on purpose, accepted).
    if (!u->User->Username.empty() && !u->User->PasswordSet) {
      return common::Fail(
          "username was provided but password is missing; if the password is intentionally empty, use 'user:@host'");
    }
    if (u->User->Username.empty() && !u->User->Password.empty()) {
      return common::Fail("password was provided but username is missing");
    }
  }
  // u is the wrapper around the URL, so returning *u alone would copy it; the move hands over the
  // parsed parts.
  return std::move(*u);
}

common::Status CheckRedirect(std::string_view text) {
  if (text.starts_with('/')) {
    // Only one slash is removed before the name check: "/cam2" is checked as "cam2", and "//cam"
    // as "/cam", which is refused. Text without a leading slash, the empty string included, falls
    // through to the RTSP check.
    if (auto st = IsValidPathName(text.substr(1)); !st) {
      return common::Fail(common::Errorf("'%s': %w", text, st.error()));
    }
    return common::Ok();
  }
  if (!common::ParseRTSPURL(text)) return common::Fail(common::Sprintf("'%s' is not a valid RTSP URL", text));
  return common::Ok();
}

// Used for both the publish and the read passphrase. An empty one fails here, so callers test for
// emptiness first, where empty means that no passphrase is set.
common::Status CheckSRTPassphrase(std::string_view passphrase) {
  if (passphrase.size() < 10 || passphrase.size() > 79) return common::Fail("must be between 10 and 79 characters");
  return common::Ok();
}

}  // namespace velm::conf

namespace velm::conf {
namespace {

// Inserted into the messages about expressions, because the catch-all name is also compiled to an
// expression and meets the same restrictions.
constexpr std::string_view kRegexpPathOnly = "(or path 'all_others')";

template <size_t N>
bool StartsWithAny(std::string_view s, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

// The comparison is exact and case-sensitive: "mjpeg" is found in the codec table, "MJPEG" is not.
template <size_t N>
bool InTable(std::string_view v, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

// "^[0-9a-zA-Z_\-]{8,128}$"
bool IsPublishKey(std::string_view s) {
  return s.size() >= 8 && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' ||
                  ch == '-';
         });
}

// The profile and level keys of the camera's H.264 encoders, which replaced
// one another over time.
common::Status CheckCameraH264Key(const std::optional<std::string>& value, std::string_view key, bool profile,
                                  const WarnFunc& warn) {
  // An absent key passes without a warning. A present one warns first, so the user sees the
  // replacement's name even when the value is refused just after.
  if (!value) return common::Ok();
  Warn(warn, common::Sprintf("parameter '%s' is deprecated and has been replaced with '%s'", key,
                             profile ? "rpiCameraH264Profile" : "rpiCameraH264Level"));
  static constexpr std::array<std::string_view, 3> kProfiles = {"baseline", "main", "high"};
  static constexpr std::array<std::string_view, 3> kLevels = {"4.0", "4.1", "4.2"};
  // The flag picks the table as well as the name in the warning. "auto" is refused here, although
  // the current profile key accepts it further down.
  if (profile ? !InTable(*value, kProfiles) : !InTable(*value, kLevels)) {
    return common::Fail(common::Sprintf("invalid '%s' value", key));
  }
  return common::Ok();
}

// Runs for paths whose source is "rpiCamera". It checks the values, moves old keys to newer ones,
// then looks through the other paths for the same camera ID. p has to be the element stored in
// c.Paths and not a copy, because the searches leave out the path itself by comparing addresses; a
// copy of a primary would clash with its own entry.
common::Status ValidateCamera(Path& p, Conf& c, std::string_view name, const WarnFunc& warn) {
  // A zero width has to be refused before the pairing below, which reads a nonzero secondary width
  // as "already paired".
  if (p.RPICameraWidth == 0) return common::Fail("invalid 'rpiCameraWidth' value");
  if (p.RPICameraHeight == 0) return common::Fail("invalid 'rpiCameraHeight' value");

  // A secondary stream left on "auto" is held to the MJPEG limits too. 1920x1080 passes, since
  // 1920 = 8 * 240 and 1080 = 8 * 135; the largest accepted width is 2040.
  if (p.RPICameraCodec == "mjpeg" || (p.RPICameraSecondary && p.RPICameraCodec == "auto")) {
    if (p.RPICameraWidth >= 2048 || p.RPICameraWidth % 8 != 0) {
      return common::Fail("'rpiCameraWidth' must be a multiple of 8 and less than 2048 when using MJPEG");
    }
    if (p.RPICameraHeight >= 2048 || p.RPICameraHeight % 8 != 0) {
      return common::Fail("'rpiCameraHeight' must be a multiple of 8 and less than 2048 when using MJPEG");
    }
  }

  static constexpr std::array<std::string_view, 4> kExposures = {"normal", "short", "long", "custom"};
  if (!InTable(p.RPICameraExposure, kExposures)) return common::Fail("invalid 'rpiCameraExposure' value");
  static constexpr std::array<std::string_view, 8> kAWBs = {"auto",   "incandescent", "tungsten", "fluorescent",
                                                            "indoor", "daylight",     "cloudy",   "custom"};
  if (!InTable(p.RPICameraAWB, kAWBs)) return common::Fail("invalid 'rpiCameraAWB' value");
  // Exactly two gains are needed; an empty list is refused like any other length.
  if (p.RPICameraAWBGains.size() != 2) return common::Fail("invalid 'rpiCameraAWBGains' value");
  static constexpr std::array<std::string_view, 4> kDenoise = {"off", "cdn_off", "cdn_fast", "cdn_hq"};
  if (!InTable(p.RPICameraDenoise, kDenoise)) return common::Fail("invalid 'rpiCameraDenoise' value");
  static constexpr std::array<std::string_view, 4> kMetering = {"centre", "spot", "matrix", "custom"};
  if (!InTable(p.RPICameraMetering, kMetering)) return common::Fail("invalid 'rpiCameraMetering' value");
  static constexpr std::array<std::string_view, 3> kAfModes = {"auto", "manual", "continuous"};
  if (!InTable(p.RPICameraAfMode, kAfModes)) return common::Fail("invalid 'rpiCameraAfMode' value");
  static constexpr std::array<std::string_view, 3> kAfRanges = {"normal", "macro", "full"};
  if (!InTable(p.RPICameraAfRange, kAfRanges)) return common::Fail("invalid 'rpiCameraAfRange' value");
  static constexpr std::array<std::string_view, 2> kAfSpeeds = {"normal", "fast"};
  if (!InTable(p.RPICameraAfSpeed, kAfSpeeds)) return common::Fail("invalid 'rpiCameraAfSpeed' value");

  // These oldest keys are copied into the hardware keys, which are old themselves. The copy has to
  // precede the checks below, so that the value is tested there; it replaces a value given under
  // the hardware key, and the user gets both warnings.
  if (p.RPICameraProfile) {
    Warn(warn, "parameter 'rpiCameraProfile' is deprecated and has been replaced with 'rpiCameraHardwareH264Profile'");
    p.RPICameraHardwareH264Profile = p.RPICameraProfile;
  }
  if (p.RPICameraLevel) {
    Warn(warn, "parameter 'rpiCameraLevel' is deprecated and has been replaced with 'rpiCameraHardwareH264Level'");
    p.RPICameraHardwareH264Level = p.RPICameraLevel;
  }
  if (auto st = CheckCameraH264Key(p.RPICameraHardwareH264Profile, "rpiCameraHardwareH264Profile", true, warn); !st) {
    return st;
  }
  if (auto st = CheckCameraH264Key(p.RPICameraHardwareH264Level, "rpiCameraHardwareH264Level", false, warn); !st) {
    return st;
  }
  if (auto st = CheckCameraH264Key(p.RPICameraSoftwareH264Profile, "rpiCameraSoftwareH264Profile", true, warn); !st) {
    return st;
  }
  if (auto st = CheckCameraH264Key(p.RPICameraSoftwareH264Level, "rpiCameraSoftwareH264Level", false, warn); !st) {
    return st;
  }

  static constexpr std::array<std::string_view, 4> kProfiles = {"auto", "baseline", "main", "high"};
  if (!InTable(p.RPICameraH264Profile, kProfiles)) return common::Fail("invalid 'rpiCameraH264Profile' value");
  static constexpr std::array<std::string_view, 3> kLevels = {"4.0", "4.1", "4.2"};
  if (!InTable(p.RPICameraH264Level, kLevels)) return common::Fail("invalid 'rpiCameraH264Level' value");

  // Has to run before the pairing below, which copies the MJPEG quality to the primary: later on,
  // the primary would receive the quality from before this replacement.
  if (p.RPICameraJPEGQuality) {
    Warn(warn, "parameter 'rpiCameraJPEGQuality' is deprecated and has been replaced with 'rpiCameraMJPEGQuality'");
    p.RPICameraMJPEGQuality = *p.RPICameraJPEGQuality;
  }

  static constexpr std::array<std::string_view, 4> kCodecs = {"auto", "hardwareH264", "softwareH264", "mjpeg"};
  if (!InTable(p.RPICameraCodec, kCodecs)) {
    return common::Fail("supported codecs for a RPI Camera stream are auto, hardwareH264, softwareH264, mjpeg");
  }

  // A camera ID has one primary stream and at most one secondary. The secondary looks for its
  // primary here; a primary makes sure in the other branch that no second one uses its ID.
  if (p.RPICameraSecondary) {
    Path* primary = nullptr;
    std::string primary_name;
    for (auto& [other_name, other] : c.Paths) {
      if (&other != &p && other.Source == "rpiCamera" && other.RPICameraCamID == p.RPICameraCamID &&
          !other.RPICameraSecondary) {
        primary = &other;
        primary_name = other_name;
        // The first match is enough, because two primaries with the same ID are refused when
        // either of them is validated.
        break;
      }
    }
    if (primary == nullptr) {
      return common::Fail("cannot find a primary RPI Camera stream to associate with the secondary stream");
    }
    // The width doubles as the mark of an existing pairing. With two secondaries of 640 and 320
    // pixels on one camera, the first stores 640 in the primary; the second then finds 640 instead
    // of 0 and fails.
    if (primary->RPICameraSecondaryWidth != 0) {
      return common::Fail("a primary RPI Camera stream is associated with multiple secondary streams");
    }
    // The link goes both ways: the secondary learns the name of its primary, and the primary gets
    // a copy of the secondary's settings. The checks above have passed by now, so the size, codec,
    // profile and level handed over are accepted values. A setting added to secondary streams
    // needs its own line here to reach the primary.
    p.RPICameraPrimaryName = primary_name;
    primary->RPICameraSecondaryWidth = p.RPICameraWidth;
    primary->RPICameraSecondaryHeight = p.RPICameraHeight;
    primary->RPICameraSecondaryFPS = p.RPICameraFPS;
    primary->RPICameraSecondaryMJPEGQuality = p.RPICameraMJPEGQuality;
    primary->RPICameraSecondaryCodec = p.RPICameraCodec;
    primary->RPICameraSecondaryIDRPeriod = p.RPICameraIDRPeriod;
    primary->RPICameraSecondaryBitrate = p.RPICameraBitrate;
    primary->RPICameraSecondaryH264Profile = p.RPICameraH264Profile;
    primary->RPICameraSecondaryH264Level = p.RPICameraH264Level;
  } else {
    for (const auto& [other_name, other] : c.Paths) {
      if (&other != &p && other.Source == "rpiCamera" && other.RPICameraCamID == p.RPICameraCamID &&
          !other.RPICameraSecondary) {
        return common::Fail(
            common::Sprintf("'rpiCamera' with same camera ID %d is used as source in two paths, "
                            "'%s' and '%s'",
                            p.RPICameraCamID, name, other_name));
      }
    }
  }
  return common::Ok();
}

// The internal user of one side (publish or read) of a path's old
// credential keys.
AuthInternalUser LegacyUser(const std::optional<Credential>& user, const std::optional<Credential>& pass,
                            const std::optional<IPNetworks>& ips, const std::string& path,
                            std::initializer_list<const char*> actions) {
  AuthInternalUser u;
  // A missing or empty user name becomes "any", so a path without old credentials still yields a
  // user entry. The password is set only when the old key was present.
  u.User = (user && !user->Value.empty()) ? *user : Credential("any");
  if (pass) u.Pass = *pass;
  if (ips && !ips->empty()) {
    u.IPs = *ips;
  } else {
    // An absent list and an empty one mean the same: no restriction, written as the network that
    // holds every IPv4 address.
    u.IPs = IPNetworks{MustParseCIDR("0.0.0.0/0")};
  }
  // One permission per action, all on the same path: the read side of "cam" gets "read" on "cam"
  // and "playback" on "cam".
  for (const char* action : actions) u.Permissions.push_back(AuthInternalUserPermission{action, path});
  return u;
}

}  // namespace

common::Status ForwardDest::Validate() const {
  if (Dest.empty()) return common::Fail("destination is empty");
  // The placeholder is filled in on a copy, just to make the text parse; Dest keeps it.
  std::string dest = Dest;
  for (size_t at = dest.find("$RLX_PATH"); at != std::string::npos; at = dest.find("$RLX_PATH", at + 4)) {
    dest.replace(at, 9, "path");
  }
  auto u = ValidateURL(dest);
  if (!u) return common::Fail(u.error());
  static constexpr std::array<std::string_view, 8> kSchemes = {"rtmp", "rtmps", "rtsp", "rtsps",
                                                               "srt",  "moqt",  "whip", "whips"};
  if (!InTable(u->Scheme, kSchemes)) {
    return common::Fail(common::Sprintf(
        "unsupported scheme '%s', supported ones are rtmp, rtmps, rtsp, rtsps, srt, moqt, whip and whips", u->Scheme));
  }
  return common::Ok();
}

common::Status ValidateForward(const Forward& forward) {
  for (size_t i = 0; i < forward.size(); ++i) {
    // Entries are counted from 0. An empty second destination gives "entry 1: destination is
    // empty", to which Path::Validate adds "invalid 'forward': " in front. An empty list passes.
    if (auto st = forward[i].Validate(); !st) return common::Fail(common::Errorf("entry %d: %w", i, st.error()));
  }
  return common::Ok();
}

// Changes the path and, for cameras and old credentials, also c. An error ends the run without
// undoing what earlier steps have written. The order matters: steps that may set the source come
// before those that read it, and Regexp is settled first because many later steps depend on it.
common::Status Path::Validate(Conf& c, std::string_view name, bool legacy, const WarnFunc& warn,
                              const FileChecks* checks) {
  using std::chrono::hours;
  using std::chrono::seconds;

  // 1. Name and expression.
  Name = std::string(name);
  // Cleared first, so that a repeated call does not keep an earlier expression. For a plain name
  // it stays empty, and that is how later steps tell the two kinds of path apart.
  Regexp = PathRegexp();
  if (IsAllName(name)) {
    auto re = PathRegexp::Compile("^.*$");
    if (!re) return common::Fail(re.error());
    Regexp = std::move(*re);
  } else if (name.starts_with('~')) {
    // The "~" only marks an expression and is not part of it: "~^cam[0-9]$" is compiled as
    // "^cam[0-9]$".
    auto re = PathRegexp::Compile(name.substr(1));
    if (!re) return common::Fail(common::Sprintf("invalid regular expression: %s", name.substr(1)));
    Regexp = std::move(*re);
  } else if (auto st = IsValidPathName(name); !st) {
    return common::Fail(common::Errorf("invalid path name '%s': %w", name, st.error()));
  }

  // 2.
  if (SRTBuffer < Duration(seconds(0)) || SRTBuffer > Duration(seconds(8))) {
    return common::Fail("'srtBuffer' must be between 0 (automatic) and 8s");
  }

  // 3. Edge.
  if (Edge) {
    // The edge source is built for this path's name, and an expression has no single name to give.
    if (Regexp) {
      return common::Fail(
          common::Sprintf("'edge' cannot be used in a path with a regular expression %s", kRegexpPathOnly));
    }
    // With the global edge off, the flag on the path changes nothing and the configured source
    // stays. With it on, both the source and the on-demand setting are replaced.
    if (c.Edge) {
      Source = EdgeSource(c, name, c.EdgePass, SRTBuffer);
      SourceOnDemand = false;
    }
  }

  // 4.-6. Go Live destination and worker inputs.
  ApplyGoLive(*this, c, name);
  if (auto st = ApplyNDIInput(*this, c); !st) return st;
  if (auto st = ApplyLocalInput(*this, c); !st) return st;

  // 7.
  if (!SRTPublishPassphrase.empty() && Source != "publisher") {
    return common::Fail("'srtPublishPassphase' can only be used when source is 'publisher'");
  }

  // 8.
  if (auto st = ValidateNDI(*this); !st) return st;
  if (auto st = ValidateSound(*this); !st) return st;

  // 9., 10.
  if (!PublishKey.empty() && !IsPublishKey(PublishKey)) {
    return common::Fail("'publishKey' must be 8 to 128 characters long, with letters, digits, '-' and '_' only");
  }
  if (!SourceRedirect.empty() && Source != "redirect") {
    return common::Fail("'sourceRedirect' is useless when source is not 'redirect'");
  }

  // 11. Source kind, by the beginning of the source.
  static constexpr std::array<std::string_view, 6> kRTSP = {"rtsp://",       "rtsps://",   "rtsp+http://",
                                                            "rtsps+http://", "rtsp+ws://", "rtsps+ws://"};
  // RTMP, HLS, SRT, Media over QUIC and WHEP sources.
  static constexpr std::array<std::string_view, 8> kURLSources = {"rtmp://", "rtmps://", "http://", "https://",
                                                                  "srt://",  "moqt://",  "whep://", "wheps://"};
  if (Source == "publisher") {
    if (DisablePublisherOverride) {
      Warn(warn, "parameter 'disablePublisherOverride' is deprecated and has been replaced with 'overridePublisher'");
      // The old key has the opposite sense: disablePublisherOverride = true turns into
      // overridePublisher = false.
      OverridePublisher = !*DisablePublisherOverride;
    }
    if (!SRTPublishPassphrase.empty()) {
      if (auto st = CheckSRTPassphrase(SRTPublishPassphrase); !st) {
        return common::Fail(common::Errorf("invalid 'srtPublishPassphrase': %w", st.error()));
      }
    }
  } else if (StartsWithAny(Source, kRTSP)) {
    if (auto u = ValidateURL(Source); !u) return common::Fail(u.error());
    if (SourceProtocol) {
      Warn(warn, "parameter 'sourceProtocol' is deprecated and has been replaced with 'rtspTransport'");
      // The old key wins when both are given, here and for the other replaced keys of this method.
      RTSPTransport = *SourceProtocol;
    }
    if (SourceAnyPortEnable) {
      Warn(warn, "parameter 'sourceAnyPortEnable' is deprecated and has been replaced with 'rtspAnyPort'");
      RTSPAnyPort = *SourceAnyPortEnable;
    }
  } else if (StartsWithAny(Source, kURLSources)) {
    if (auto u = ValidateURL(Source); !u) return common::Fail(u.error());
  } else if (Source.starts_with("udp://") || Source.starts_with("udp+mpegts://")) {
    auto u = ValidateURL(Source);
    if (!u) return common::Fail(u.error());
    if (!HasPort(u->Host)) return common::Fail(common::Sprintf("'%s' is missing the port", Source));
  } else if (Source.starts_with("unix+mpegts://")) {
    // Nothing to check: the rest is a socket path.
  } else if (Source.starts_with("udp+rtp://")) {
    auto u = ValidateURL(Source);
    if (!u) return common::Fail(u.error());
    if (!HasPort(u->Host)) return common::Fail(common::Sprintf("'%s' is missing the port", Source));
    // Plain RTP packets do not describe their own formats, so the session description has to come
    // from the configuration.
    if (RTPSDP.empty()) return common::Fail("`rtpSDP` was not provided");
  } else if (Source.starts_with("unix+rtp://")) {
    Warn(warn, "source 'unix+rtp' is deprecated due to intrinsic instability, use 'udp+rtp' instead");
    if (RTPSDP.empty()) return common::Fail("`rtpSDP` was not provided");
  } else if (Source == "redirect") {
    // Together with step 10 this ties the two keys: a redirect target is present exactly when the
    // source is "redirect".
    if (SourceRedirect.empty()) return common::Fail("source redirect must be filled");
    if (auto st = CheckRedirect(SourceRedirect); !st) return st;
  } else if (Source == "rpiCamera") {
    // May also write to another path of c, when this one is a secondary stream.
    if (auto st = ValidateCamera(*this, c, name, warn); !st) return st;
  } else {
    return common::Fail(common::Sprintf("invalid source: '%s'", Source));
  }

  // 12. On demand.
  if (!SourceOnDemand) {
    // An expression has no concrete name until one is requested, so its source can't be started
    // ahead of time. "publisher" and "redirect" are exempt, as neither is a source to pull from.
    if (Regexp && Source != "publisher" && Source != "redirect") {
      return common::Fail(common::Sprintf(
          "a path with a regular expression %s and a static source must have 'sourceOnDemand' set to true",
          kRegexpPathOnly));
    }
  } else if (Source == "publisher") {
    return common::Fail("'sourceOnDemand' is useless when source is 'publisher'");
  }

  // 13., 14.
  if (!SRTReadPassphrase.empty()) {
    if (auto st = CheckSRTPassphrase(SRTReadPassphrase); !st) {
      return common::Fail(common::Errorf("invalid 'readRTPassphrase': %w", st.error()));
    }
  }
  if (auto st = ValidateForward(Forward); !st) return common::Fail(common::Errorf("invalid 'forward': %w", st.error()));

  // 15.
  if (Fallback) {
    Warn(warn, "the 'fallback' feature is deprecated, use 'alwaysAvailable' instead");
    // Takes the same forms as a redirect target: "/other" for a path, or an RTSP URL.
    if (auto st = CheckRedirect(*Fallback); !st) return st;
  }

  // 16. Always available.
  if (AlwaysAvailable) {
    if (Regexp) {
      return common::Fail(
          common::Sprintf("'alwaysAvailable' cannot be used in a path with a regular expression %s", kRegexpPathOnly));
    }
    if (SourceOnDemand) return common::Fail("'sourceOnDemand' is not compatible with 'alwaysAvailable'");
    if (!RunOnDemand.empty() || !RunOnUnDemand.empty()) {
      return common::Fail("'runOnDemand' and 'runOnUnDemand' cannot be used with 'alwaysAvailable'");
    }
    // Exactly one of the two has to be given, the file or a list of tracks; both together and
    // neither are refused.
    if (!AlwaysAvailableFile.empty()) {
      if (!AlwaysAvailableTracks.empty()) {
        return common::Fail("'alwaysAvailableFile' and 'alwaysAvailableTracks' cannot be used together");
      }
      // Without a checks object the contents of the file go unexamined, so validation can run
      // without reading it.
      if (checks != nullptr) {
        if (auto st = checks->CheckAlwaysAvailableFile(AlwaysAvailableFile); !st) {
          return common::Fail(common::Errorf("invalid 'alwaysAvailableFile': %w", st.error()));
        }
      }
    } else if (AlwaysAvailableTracks.empty()) {
      return common::Fail("'alwaysAvailableTracks' must contain at least one track");
    }
    if (UseAbsoluteTimestamp) return common::Fail("'useAbsoluteTimestamp' cannot be used with 'alwaysAvailable'");
  }

  // 17.
  if (Playback) Warn(warn, "parameter 'playback' is deprecated and has no effect");

  // 18. Recording pattern.
  if (RecordPath.find("%path") == std::string::npos) return common::Fail("'recordPath' must contain %path");
  // "%s" alone stands for the complete time; without it all six fields are needed. The search is
  // case-sensitive, so "%S" does not count as "%s". "rec/%path/%Y-%m-%d_%H-%M-%S" passes, and
  // fails once "%d" is dropped.
  if (RecordPath.find("%s") == std::string::npos) {
    for (const char* part : {"%Y", "%m", "%d", "%H", "%M", "%S"}) {
      if (RecordPath.find(part) == std::string::npos) {
        return common::Fail("'recordPath' must contain either %s or %Y %m %d %H %M %S");
      }
    }
  }
  // This is the global playback switch, not the old per-path key that step 17 only warns about.
  if (c.Playback && RecordPath.find("%f") == std::string::npos) {
    return common::Fail("'recordPath' must contain %f");
  }

  // 19., 20.
  if (RecordSegmentDuration > Duration(hours(24))) return common::Fail("maximum segment duration is 1 day");
  // Zero skips the comparison. Otherwise equal values pass, while 12h with segments of 24h is
  // refused.
  if (RecordDeleteAfter != Duration() && RecordDeleteAfter < RecordSegmentDuration) {
    return common::Fail("'recordDeleteAfter' cannot be lower than 'recordSegmentDuration'");
  }

  // 21. Old credential keys become internal users.
  if (legacy) {
    // A name with "~" is already in the form used here for expressions and goes in unchanged; only
    // the catch-all name has to be written out. Two users are appended per call, even when none of
    // the old keys is set, so a legacy path should pass through here once per Conf.
    const std::string permission_path = IsAllName(name) ? std::string("~^.*$") : std::string(name);
    c.AuthInternalUsers.push_back(LegacyUser(PublishUser, PublishPass, PublishIPs, permission_path, {"publish"}));
    c.AuthInternalUsers.push_back(LegacyUser(ReadUser, ReadPass, ReadIPs, permission_path, {"read", "playback"}));
  }

  // 22.
  if (!RunOnInit.empty() && Regexp) {
    return common::Fail(common::Sprintf(
        "a path with a regular expression %s does not support option 'runOnInit'; use another path", kRegexpPathOnly));
  }

  // 23. Old hook keys.
  if (RunOnReady) {
    Warn(warn, "parameter 'runOnReady' is deprecated and has been replaced with 'runOnAvailable'");
    RunOnAvailable = *RunOnReady;
  }
  if (RunOnReadyRestart) {
    Warn(warn, "parameter 'runOnReadyRestart' is deprecated and has been replaced with 'runOnAvailableRestart'");
    RunOnAvailableRestart = *RunOnReadyRestart;
  }
  if (RunOnNotReady) {
    Warn(warn, "parameter 'runOnNotReady' is deprecated and has been replaced with 'runOnUnavailable'");
    RunOnUnavailable = *RunOnNotReady;
  }

  // 24.
  if ((!RunOnDemand.empty() || !RunOnUnDemand.empty()) && Source != "publisher") {
    return common::Fail("'runOnDemand' and 'runOnUnDemand' can be used only when source is 'publisher'");
  }
  return common::Ok();
}

}  // namespace velm::conf
