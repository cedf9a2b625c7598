/*
 * Checks the global settings for tunnels, appearance, Go Live, captions and the cluster, and holds
 * helpers for cluster keys, cluster names and NDI machine names. The validators report the first
 * problem as a message that names the key. ValidateAppearance also fills in defaults and therefore
 * takes a mutable Conf, while the others only read it. ValidateClusterPaths relies on the compiled
 * expression of each path, so it has to come after Path::Validate. Keys made by NewClusterKey are
 * read back by DecodeClusterKey, and both must agree on 32 bytes.
 */
#include "internal/conf/product.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "common/random.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/conf/unicode.hpp"

namespace velm::conf {
namespace {

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool IsLowerOrDigit(char ch) { return (ch >= 'a' && ch <= 'z') || IsDigit(ch); }
bool IsHexDigit(char ch) { return IsDigit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// "^#[0-9a-fA-F]{6}$"
bool IsColor(std::string_view s) {
  // The length is tested first, which makes s[0] and begin() + 1 valid for what follows.
  return s.size() == 7 && s[0] == '#' && std::all_of(s.begin() + 1, s.end(), IsHexDigit);
}

// "^custom-[a-z0-9-]{1,48}$"
bool IsThemeID(std::string_view s) {
  constexpr std::string_view kPrefix = "custom-";
  if (!s.starts_with(kPrefix)) return false;
  const std::string_view rest = s.substr(kPrefix.size());
  // The limit of 48 applies to the part after "custom-", and a bare "custom-" is refused.
  return !rest.empty() && rest.size() <= 48 &&
         std::all_of(rest.begin(), rest.end(), [](char ch) { return IsLowerOrDigit(ch) || ch == '-'; });
}

// "^[a-zA-Z0-9_-]{1,40}$"
bool IsClusterName(std::string_view s) {
  return !s.empty() && s.size() <= 40 && std::all_of(s.begin(), s.end(), [](char ch) {
    return IsLowerOrDigit(ch) || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '-';
  });
}

// "^org-[a-z0-9]+(-[a-z0-9]+)*$"
bool IsHostedOrg(std::string_view s) {
  constexpr std::string_view kPrefix = "org-";
  if (!s.starts_with(kPrefix)) return false;
  const std::string_view rest = s.substr(kPrefix.size());
  // With letters, digits and hyphens as the only characters, the repeated group of the pattern
  // comes down to this: no hyphen at either end and no two in a row. "org-a-b" passes; "org-a--b"
  // and "org-a-" do not.
  if (rest.empty() || rest.front() == '-' || rest.back() == '-' || rest.find("--") != rest.npos) return false;
  return std::all_of(rest.begin(), rest.end(), [](char ch) { return IsLowerOrDigit(ch) || ch == '-'; });
}

// T is deduced from both arguments and has to be the same in each. That is why callers wrap a
// std::string in a string_view before looking it up in a table of views.
template <typename T, size_t N>
bool OneOf(const T& v, const std::array<T, N>& table) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

template <size_t N>
std::string Join(const std::array<std::string_view, N>& table, std::string_view sep) {
  std::string out;
  for (const std::string_view v : table) {
    // The separator goes in front of an element once something has been written: "a" and "b" with
    // ", " give "a, b", with nothing trailing.
    if (!out.empty()) out += sep;
    out += v;
  }
  return out;
}

// A table as the "%v" form of a list: its elements between square brackets,
// separated by blanks.
template <typename T, size_t N>
std::vector<T> AsList(const std::array<T, N>& table) {
  return std::vector<T>(table.begin(), table.end());
}

// The flag decides whether a tab is refused as well: the node name does not allow one, the pin of
// a path does.
bool HasControlLineChar(std::string_view s, bool tab) {
  for (const char ch : s) {
    if (ch == '\0' || ch == '\r' || ch == '\n' || (tab && ch == '\t')) return true;
  }
  return false;
}

}  // namespace

common::Status CheckTunnelServices(const Conf& c) {
  for (size_t i = 0; i < c.TunnelServices.size(); ++i) {
    const std::string& s = c.TunnelServices[i];
    if (!OneOf(std::string_view(s), TunnelServices)) {
      return common::Fail(common::Sprintf("invalid tunnel service '%s', available are %v", s, AsList(TunnelServices)));
    }
    // Looks for the entry among those before it, so a repeated name is reported at its second
    // place. For i = 0 the range is empty and find returns its end, which counts as not listed.
    if (std::find(c.TunnelServices.begin(), c.TunnelServices.begin() + static_cast<std::ptrdiff_t>(i), s) !=
        c.TunnelServices.begin() + static_cast<std::ptrdiff_t>(i)) {
      return common::Fail(common::Sprintf("tunnel service '%s' is listed twice", s));
    }
  }
  return common::Ok();
}

common::Status ValidateAppearanceTheme(const AppearanceTheme& t) {
  if (!IsThemeID(t.ID)) {
    return common::Fail(
        common::Sprintf("invalid id '%s': it must start with custom- and contain only a-z, 0-9 and -", t.ID));
  }
  // Counts characters, not bytes: 40 accented letters fit, although they take 80 bytes in UTF-8.
  if (t.Name.empty() || unicode::RuneCount(t.Name) > 40) {
    return common::Fail(common::Sprintf("theme '%s': the name must be 1 to 40 characters long", t.ID));
  }
  if (t.Base != "light" && t.Base != "dark") {
    return common::Fail(common::Sprintf("theme '%s': invalid base '%s', available are light, dark", t.ID, t.Base));
  }
  // Pairs each key with its value, so that one loop checks all four colors and the message can
  // name the wrong one.
  const std::pair<std::string_view, const std::string*> colors[] = {
      {"background", &t.Background}, {"surface", &t.Surface}, {"text", &t.Text}, {"accent", &t.Accent}};
  for (const auto& [key, value] : colors) {
    if (!IsColor(*value)) {
      return common::Fail(
          common::Sprintf("theme '%s': invalid %s '%s', it must be a color like #1a2b3c", t.ID, key, *value));
    }
  }
  return common::Ok();
}

// Validates the list of themes first and the chosen theme after it, so the choice is compared with
// entries known to be well formed. Empty or zero settings get a default before their check, which
// means that a default has to satisfy that check too.
common::Status ValidateAppearance(Conf& c, const WarnFunc& warn) {
  constexpr size_t kMaxThemes = 24;
  if (c.AppearanceThemes.size() > kMaxThemes) {
    return common::Fail(common::Sprintf("'appearanceThemes': at most %d themes", kMaxThemes));
  }
  for (size_t i = 0; i < c.AppearanceThemes.size(); ++i) {
    const AppearanceTheme& t = c.AppearanceThemes[i];
    if (auto st = ValidateAppearanceTheme(t); !st) {
      return common::Fail(common::Errorf("'appearanceThemes': %w", st.error()));
    }
    // Comparing with the earlier themes is enough to find every pair, and a list of at most 24
    // keeps the nested loop small.
    for (size_t j = 0; j < i; ++j) {
      if (c.AppearanceThemes[j].ID == t.ID) {
        return common::Fail(common::Sprintf("'appearanceThemes': the id '%s' is used twice", t.ID));
      }
    }
  }

  // "system" has to stay in AppearanceBuiltinThemes, as this default goes through the lookup just
  // below.
  if (c.Appearance.empty()) c.Appearance = "system";
  const bool listed = std::any_of(c.AppearanceThemes.begin(), c.AppearanceThemes.end(),
                                  [&](const AppearanceTheme& t) { return t.ID == c.Appearance; });
  if (!OneOf(std::string_view(c.Appearance), AppearanceBuiltinThemes) && !listed) {
    // Text that could not be a theme id is an error. A well-formed id that is no longer listed,
    // such as "custom-blue" after its theme was removed, gives a warning and falls back to
    // "system", so the rest of the configuration still loads.
    if (!IsThemeID(c.Appearance)) {
      return common::Fail(
          common::Sprintf("invalid 'appearance': '%s', available are %v or a theme of 'appearanceThemes'", c.Appearance,
                          AsList(AppearanceBuiltinThemes)));
    }
    Warn(warn, common::Sprintf("the theme '%s' doesn't exist anymore: the dashboard looks like Windows", c.Appearance));
    c.Appearance = "system";
  }

  // "timecode" is still accepted as a value and is stored as "auto".
  if (c.AppIcon.empty() || c.AppIcon == "timecode") c.AppIcon = "auto";
  if (c.AppIcon != "auto" && c.AppIcon != "dark" && c.AppIcon != "light") {
    return common::Fail(common::Sprintf("invalid 'appIcon': '%s', available are auto, dark, light", c.AppIcon));
  }

  if (!c.AppearanceAccent.empty() && !IsColor(c.AppearanceAccent)) {
    return common::Fail(common::Sprintf(
        "invalid 'appearanceAccent': '%s', it must be empty (the color of the theme) or a color like #e8332a",
        c.AppearanceAccent));
  }

  // Zero stands for an unset size. The result has to be one of the listed sizes; a value between
  // two of them is refused.
  if (c.AppearanceSize == 0) c.AppearanceSize = 100;
  if (!OneOf(c.AppearanceSize, AppearanceSizes)) {
    return common::Fail(
        common::Sprintf("invalid 'appearanceSize': %d, available are %v", c.AppearanceSize, AsList(AppearanceSizes)));
  }

  if (c.AppearanceDensity.empty()) c.AppearanceDensity = "comfortable";
  if (c.AppearanceDensity != "comfortable" && c.AppearanceDensity != "compact") {
    return common::Fail(
        common::Sprintf("invalid 'appearanceDensity': '%s', available are comfortable, compact", c.AppearanceDensity));
  }

  if (c.AppearanceContrast.empty()) c.AppearanceContrast = "standard";
  if (c.AppearanceContrast != "standard" && c.AppearanceContrast != "high") {
    return common::Fail(
        common::Sprintf("invalid 'appearanceContrast': '%s', available are standard, high", c.AppearanceContrast));
  }
  return common::Ok();
}

// Address and password are needed only while Go Live is on. The remaining checks run either way,
// so a bad value is reported before the feature is enabled.
common::Status ValidateGoLive(const Conf& c) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (c.GoLive) {
    if (c.GoLiveAddress.empty()) return common::Fail("'goLiveAddress' must be set when 'goLive' is enabled");
    // The password may be missing only when the address is the one ServiceHost returns.
    if (c.GoLivePass.empty() && c.GoLiveAddress != ServiceHost()) {
      return common::Fail("'goLivePass' must be set when 'goLive' is enabled");
    }
  }
  const std::pair<std::string_view, const std::string*> sources[] = {{"goLiveSource", &c.GoLiveSource},
                                                                     {"goLiveSource4K", &c.GoLiveSource4K}};
  for (const auto& [key, value] : sources) {
    if (value->empty()) continue;
    if (auto st = IsValidPathName(*value); !st) {
      return common::Fail(common::Errorf("invalid '%s': %w", key, st.error()));
    }
  }
  // Two empty sources are fine; only a 4K source that is set has to differ from the normal one.
  if (!c.GoLiveSource4K.empty() && c.GoLiveSource4K == c.GoLiveSource) {
    return common::Fail("'goLiveSource4K' must differ from 'goLiveSource'");
  }
  if (c.GoLiveLatency < Duration(milliseconds(20)) || c.GoLiveLatency > Duration(seconds(10))) {
    return common::Fail("'goLiveLatency' must be between 20ms and 10s");
  }
  if (!c.GoLiveHubURL.empty() && !c.GoLiveHubURL.starts_with("https://")) {
    return common::Fail("'goLiveHubURL' must start with https://");
  }
  // Zero turns the buffer off and is outside the range, so it is let through before the limits: 0
  // and 3s pass, 1s does not.
  if (c.GoLiveBuffer != Duration() &&
      (c.GoLiveBuffer < Duration(seconds(3)) || c.GoLiveBuffer > Duration(seconds(120)))) {
    return common::Fail("'goLiveBuffer' must be 0 (off) or between 3s and 120s");
  }
  if (!InPortRange(c.GoLiveAPIPort)) return common::Fail("'goLiveAPIPort' must be between 1 and 65535");
  if (!InPortRange(c.GoLiveSRTPort)) return common::Fail("'goLiveSRTPort' must be between 1 and 65535");
  return common::Ok();
}

// The ranges and names are checked even with captions off; the enabled state only adds the need
// for a model, and in the same way vMix output adds the need for its address.
common::Status ValidateCaptions(const Conf& c) {
  using std::chrono::seconds;
  if (!c.CaptionsSource.empty()) {
    if (auto st = IsValidPathName(c.CaptionsSource); !st) {
      return common::Fail(common::Errorf("invalid 'captionsSource': %w", st.error()));
    }
    // This name is refused although it would pass as a path name.
    if (c.CaptionsSource == "program-cc") {
      return common::Fail(common::Sprintf("'captionsSource' can't be '%s'", "program-cc"));
    }
  }
  const std::pair<std::string_view, const std::string*> models[] = {{"captionsModel", &c.CaptionsModel},
                                                                    {"captionsDraftModel", &c.CaptionsDraftModel}};
  for (const auto& [key, value] : models) {
    if (value->empty()) continue;
    // A bare file name is required: slashes, backslashes and colons are refused, which rules out
    // directories and drive letters. "small.bin" passes, "models/small.bin" does not.
    if (value->find_first_of("/\\:") != std::string::npos || !value->ends_with(".bin")) {
      return common::Fail(common::Sprintf("'%s' must be the file name of a model (.bin)", key));
    }
  }
  if (c.Captions && c.CaptionsModel.empty() && c.CaptionsDraftModel.empty()) {
    return common::Fail("'captionsModel' or 'captionsDraftModel' must be set when 'captions' is enabled");
  }
  if (c.CaptionsThreads < 0 || c.CaptionsThreads > 64) {
    return common::Fail("'captionsThreads' must be between 0 (auto) and 64");
  }
  if (!OneOf(std::string_view(c.CaptionsLanguage), CaptionsLanguages)) {
    return common::Fail(common::Sprintf("'captionsLanguage' must be one of %s", Join(CaptionsLanguages, ", ")));
  }
  if (c.CaptionsWords.size() > 200) return common::Fail("'captionsWords' can have 200 words at most");
  for (const std::string& w : c.CaptionsWords) {
    // Measured in bytes, so a word with accented letters reaches the limit with fewer characters.
    if (w.size() > 60) {
      return common::Fail(common::Sprintf("'captionsWords': '%s' is too long (60 characters at most)", w));
    }
  }
  if (c.CaptionsLines < 1 || c.CaptionsLines > 3) return common::Fail("'captionsLines' must be between 1 and 3");
  if (c.CaptionsLineLength < 20 || c.CaptionsLineLength > 80) {
    return common::Fail("'captionsLineLength' must be between 20 and 80");
  }
  if (c.CaptionsClearAfter < Duration(seconds(1)) || c.CaptionsClearAfter > Duration(seconds(60))) {
    return common::Fail("'captionsClearAfter' must be between 1s and 60s");
  }
  if (!c.CaptionsVMixAddress.empty() && !c.CaptionsVMixAddress.starts_with("http://") &&
      !c.CaptionsVMixAddress.starts_with("https://")) {
    return common::Fail("'captionsVMixAddress' must start with http:// or https://");
  }
  if (c.CaptionsVMix && c.CaptionsVMixAddress.empty()) {
    return common::Fail("'captionsVMixAddress' must be set when 'captionsVMix' is enabled");
  }
  if (c.CaptionsVMixOverlay < 0 || c.CaptionsVMixOverlay > 4) {
    return common::Fail("'captionsVMixOverlay' must be between 0 (don't change the overlay) and 4");
  }
  if (!OneOf(std::string_view(c.CaptionsBurnInEncoder), CaptionsBurnInEncoders)) {
    return common::Fail(
        common::Sprintf("'captionsBurnInEncoder' must be one of %s", Join(CaptionsBurnInEncoders, ", ")));
  }
  return common::Ok();
}

// The choice of mode, names and limits is checked in every mode. An active cluster needs the edge
// and a key on top.
common::Status ValidateCluster(const Conf& c) {
  if (c.Cluster != "none" && c.Cluster != "standby" && c.Cluster != "balance") {
    return common::Fail(common::Sprintf("invalid 'cluster': '%s', available are none, standby, balance", c.Cluster));
  }
  if (auto st = ValidClusterName(c.ClusterName); !st) return st;
  if (c.ClusterNodeName.size() > 40 || HasControlLineChar(c.ClusterNodeName, true)) {
    return common::Fail("'clusterNodeName' must be shorter than 40 characters, on a single line");
  }
  if (c.ClusterPriority < 0 || c.ClusterPriority > 1000) {
    return common::Fail("'clusterPriority' must be between 0 and 1000");
  }
  if (c.ClusterHandBack != "auto" && c.ClusterHandBack != "manual") {
    return common::Fail(
        common::Sprintf("invalid 'clusterHandBack': '%s', available are auto, manual", c.ClusterHandBack));
  }
  if (c.ClusterStandby != "hot" && c.ClusterStandby != "warm") {
    return common::Fail(common::Sprintf("invalid 'clusterStandby': '%s', available are hot, warm", c.ClusterStandby));
  }
  if (c.ClusterMaxNDIOutputs < 0 || c.ClusterMaxNDIOutputs > 100) {
    return common::Fail("'clusterMaxNDIOutputs' must be between 0 (no limit) and 100");
  }
  // ParseIP returning an empty result means that the text is no IP address, so a host name is
  // refused here.
  if (!c.ClusterLANAddress.empty() && ParseIP(c.ClusterLANAddress).empty()) {
    return common::Fail("'clusterLANAddress' must be an IP address of this computer, or empty (automatic)");
  }
  if (ClusterOn(c)) {
    if (!c.Edge) {
      return common::Fail("the cluster is coordinated through the VPS edge: enable the edge ('edge') first");
    }
    // No separate test for a missing key is needed: an empty one can't yield 32 bytes and is
    // refused with the same message.
    if (auto key = DecodeClusterKey(c.ClusterKey); !key) return common::Fail(key.error());
  } else if (!c.ClusterKey.empty()) {
    // With the cluster off the key is optional, but one that is present still has to decode, so a
    // damaged key shows up before the cluster is turned on.
    if (auto key = DecodeClusterKey(c.ClusterKey); !key) return common::Fail(key.error());
  }
  return common::Ok();
}

common::Status ValidateClusterPaths(const Conf& c) {
  for (const auto& [name, p] : c.Paths) {
    if (p.ClusterPin.size() > 64 || HasControlLineChar(p.ClusterPin, false)) {
      return common::Fail(common::Sprintf("path '%s': invalid 'clusterPin'", name));
    }
    // Reads the expression that Path::Validate compiles. On paths not yet validated this test
    // would let the combination through.
    if (p.Regexp && (!p.ClusterPin.empty() || p.ClusterSpare)) {
      return common::Fail("'clusterPin' and 'clusterSpare' cannot be used in a path with a regular expression");
    }
  }
  return common::Ok();
}

// The captions follow the Go Live source unless they have one of their own. The result is empty
// when neither is set.
std::string CaptionsSourcePath(const Conf& c) { return c.CaptionsSource.empty() ? c.GoLiveSource : c.CaptionsSource; }

bool ClusterOn(const Conf& c) { return c.Cluster == "standby" || c.Cluster == "balance"; }

common::Status ValidClusterName(std::string_view name) {
  if (!IsClusterName(name)) return common::Fail("invalid 'clusterName': use 1 to 40 letters, digits, '-' and '_'");
  return common::Ok();
}

// A hub name may carry an organisation in front, split off at the first "_". "org-acme_studio" is
// checked as "studio". In "my_studio" the first part is no organisation, so the "_" is an ordinary
// character and the whole name is checked.
common::Status ValidHubClusterName(std::string_view name) {
  const size_t sep = name.find('_');
  if (sep != name.npos) {
    const std::string_view org = name.substr(0, sep);
    if (org.size() <= 40 && IsHostedOrg(org)) return ValidClusterName(name.substr(sep + 1));
  }
  return ValidClusterName(name);
}

// The length has to match the one DecodeClusterKey demands, or new keys would be refused by the
// validation above.
std::string NewClusterKey() {
  std::array<uint8_t, 32> key{};
  common::RandomBytes(key);
  return common::Base64Encode(key);
}

common::Result<common::Bytes> DecodeClusterKey(std::string_view key) {
  // Blanks around the key are dropped first, so one pasted with a line break still decodes. The
  // length is that of the decoded bytes, not of the text.
  auto bytes = common::Base64Decode(unicode::TrimSpace(key));
  if (!bytes || bytes->size() != 32) {
    return common::Fail("invalid 'clusterKey': join the cluster again with a join code");
  }
  return std::move(*bytes);
}

// Builds an upper-case name of A-Z, 0-9 and "-" from the prefix and the path name. With no prefix
// set, the path "cam/1" gives "VELM LIVE-CAM/1" and then "VELM-LIVE-CAM-1". Different paths can
// end up with the same name: "cam/1" and "cam_1" do. Text without a single letter A-Z or digit
// gives an empty result.
std::string NDIMachineName(const Conf& c, std::string_view path_name) {
  std::string_view prefix = unicode::TrimSpace(c.NDINamePrefix);
  if (prefix.empty()) prefix = "VELM Live";
  const std::string text = unicode::ToUpper(prefix) + "-" + unicode::ToUpper(path_name);

  std::string out;
  bool in_run = false;
  for (size_t i = 0; i < text.size();) {
    // Reads whole characters rather than bytes, so a letter outside A-Z that takes several bytes
    // counts as one replaced character.
    const auto [r, n] = unicode::DecodeRune(std::string_view(text).substr(i));
    const bool keep = (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-';
    if (keep) {
      out += static_cast<char>(r);
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
    i += n;
  }
  auto trim = [](std::string& s, bool front) {
    // For a string made of hyphens only, the search finds nothing and the whole string is erased.
    if (front) s.erase(0, s.find_first_not_of('-') == s.npos ? s.size() : s.find_first_not_of('-'));
    while (!s.empty() && s.back() == '-') s.pop_back();
  };
  trim(out, true);
  // At most 63 characters remain. The cut can fall right after a hyphen, hence the second trim at
  // the end; the front was already trimmed and has not changed.
  if (out.size() >= 64) {
    out.resize(63);
    trim(out, false);
  }
  return out;
}

}  // namespace velm::conf
