/*
 * Checks the NDI, local capture and sound settings and turns an input setting into the worker
 * command line that feeds the path. ApplyNDIInput and ApplyLocalInput first refuse settings that
 * conflict, then build the command and store it as the path's RunOnInit, which is to be restarted
 * when it ends. A command stored this way is recognised by its marker, so the same record can be
 * validated again. The Validate functions change nothing; those that take a Conf look across paths
 * and need its Paths filled in.
 */
#include "internal/conf/inputs.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "internal/conf/executable.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/ndi/proto/format.hpp"

namespace velm::conf {
namespace {

// The two $ names are written into the command as they stand and outside any quotes; nothing here
// replaces them.
constexpr std::string_view kWorkerURL = " --url rtsp://127.0.0.1:$RTSP_PORT/$RLX_PATH";

// Markers of the worker commands that validation builds, so that a record
// validated again may have its own command rebuilt.
constexpr std::string_view kIngestMarker = " ndi-worker --ingest ";
// The markers must stay in step with the texts that the command builders write. Each ends in a
// space, which is there because another option follows in every built command.
constexpr std::string_view kCaptureMarker = " ndi-worker --capture ";
constexpr std::string_view kSoundMarker = " sound-worker --in ";

// In bytes, like the other limits passed to ValidLine.
constexpr size_t kMaxDeviceLength = 512;

// The length is given because the set begins with a NUL: built from the bare literal, the view
// would end there and be empty.
bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos; }

// A device or file name that fits on one line of at most `max` bytes.
bool ValidLine(std::string_view s, size_t max) { return s.size() <= max && !HasLineBreakOrNul(s); }

template <size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

// The extension of a file name, lower-cased: the text from the last "."
// after the last "/" or "\"; empty when there is none.
std::string LowerExtension(std::string_view name) {
  // Both separators count, so a dot in a directory name is not taken for an extension: "v1.2/logo"
  // gives an empty text, and "C:\pics\Logo.PNG" gives ".png".
  const size_t sep = name.find_last_of("/\\");
  const std::string_view base = sep == name.npos ? name : name.substr(sep + 1);
  const size_t dot = base.rfind('.');
  if (dot == base.npos) return {};
  std::string ext(base.substr(dot));
  for (char& ch : ext) {
    // Lower-cases ASCII letters alone, so the result does not depend on the locale.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return ext;
}

// Picks the characters that SanitizeNDIName replaces by a space: those that file names commonly
// forbid, and the ASCII control characters.
bool IsSanitizedOut(char32_t r) {
  switch (r) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return r < 0x20 || r == 0x7F;
  }
}

// Splits "host:port" or "[v6]:port"; false when the text has no port part
// or holds a colon too many.
bool SplitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  if (s.starts_with('[')) {
    const size_t end = s.find(']');
    // For "[::1]:80" the bracket is found at 4, so the host is "::1" and the port "80". "[::1]"
    // without a port is refused, as nothing follows the bracket.
    if (end == s.npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    host = s.substr(1, end - 1);
    port = s.substr(end + 2);
    return port.find_first_of("[]:") == port.npos;
  }
  const size_t colon = s.rfind(':');
  if (colon == s.npos) return false;
  // Both outputs are written before the check below, so after a false result the caller must set
  // them again. "fd00::1" leaves "fd00:" in host and is then refused for its colon.
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return host.find_first_of("[]:") == host.npos && port.find_first_of("[]") == port.npos;
}

bool ValidPort(std::string_view port) {
  // Five digits hold the largest port, 65535, and keep the number well inside an int.
  if (port.empty() || port.size() > 5) return false;
  int v = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The end must be reached, or "80x" would pass as 80.
  return ec == std::errc() && end == port.data() + port.size() && v >= 1 && v <= 65535;
}

// The device registry of the one-sound-per-device rule.
struct DeviceUser {
  // A view into the configuration, so the registry must not outlive the Conf or see it change.
  std::string_view device;
  std::string user;
};

common::Status RegisterDevice(std::vector<DeviceUser>& users, std::string_view device, std::string user) {
  // A linear search, because devices match by SameDevice and not by equal bytes. The earlier user
  // is named first in the error.
  for (const DeviceUser& u : users) {
    if (SameDevice(u.device, device)) {
      return common::Fail(
          common::Sprintf("the sound device '%s' is used by %s and %s: one sound per device", device, u.user, user));
    }
  }
  users.push_back(DeviceUser{device, std::move(user)});
  return common::Ok();
}

}  // namespace

// Quotes a text as one word for a POSIX shell. Nothing is special inside single quotes except the
// quote itself, which is written by closing the quotes, adding an escaped one and opening them
// again: it's becomes 'it'\''s'. An empty text gives '', which is still a word of its own.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (const char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

std::string FormatSeconds(Duration d) {
  const int64_t ns = d.Nanoseconds().count();
  // Whole seconds and the rest are converted apart. The remainder has the sign of the duration, so
  // -1.5 s adds up as -1 + -0.5.
  const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  char buf[64];
  // The shortest fixed form, without exponent and with a dot in any locale: 1500 ms gives "1.5".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), seconds, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string SanitizeNDIName(std::string_view name) {
  std::string cleaned;
  cleaned.reserve(name.size());
  while (!name.empty()) {
    // The loop relies on at least one byte being consumed for a non-empty text.
    const auto [r, n] = unicode::DecodeRune(name);
    unicode::AppendRune(cleaned, IsSanitizedOut(r) ? U' ' : r);
    name.remove_prefix(n);
  }
  // Must follow the replacement, so that the spaces put in above are collapsed along with those
  // already there.
  std::string out = unicode::CollapseSpaces(cleaned);
  if (out.size() >= 254) {
    // Keeps at most 253 bytes. If a two-byte character occupies bytes 252 and 253, byte 253 is a
    // continuation byte, so the cut moves back to 252 and drops the character whole.
    size_t cut = 253;
    // Back off to the start of the character that the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string NDISourceName(const Conf& c, std::string_view path_name) {
  std::string name(path_name);
  // The label stands in for the path's name when there is one; a path that is not in the
  // configuration keeps the name given.
  if (const auto it = c.Paths.find(path_name); it != c.Paths.end() && !it->second.Label.empty()) {
    name = it->second.Label;
  }
  if (!c.NDINamePrefix.empty()) name = c.NDINamePrefix + " - " + name;
  // Cleaned after joining, so the length limit covers the prefix too. With prefix "Studio" and
  // label "Cam 1" the text is "Studio - Cam 1".
  return SanitizeNDIName(name);
}

// Builds the part of the command that depends on the source and the global settings. ApplyNDIInput
// appends the separate sound device and the encoder flags. Fails only when the executable's path
// cannot be told.
common::Result<std::string> NDIInputCommand(const Conf& c, std::string_view source) {
  auto exe = Executable();
  if (!exe) return common::Fail(exe.error());
  std::string cmd = ShellQuote(*exe);
  cmd += " ndi-worker --ingest --source ";
  cmd += ShellQuote(source);
  cmd += kWorkerURL;
  if (!c.NDIRuntimePath.empty()) cmd += " --runtime " + ShellQuote(c.NDIRuntimePath);
  if (!c.NDIFFmpegPath.empty()) cmd += " --ffmpeg " + ShellQuote(c.NDIFFmpegPath);
  if (!c.NDIGroups.empty()) cmd += " --groups " + ShellQuote(c.NDIGroups);
  if (!c.NDIDiscoveryServer.empty()) cmd += " --extra-ips " + ShellQuote(c.NDIDiscoveryServer);
  return cmd;
}

common::Result<std::string> LocalInputCommand(const Conf& c, const Path& p) {
  auto exe = Executable();
  if (!exe) return common::Fail(exe.error());
  std::string cmd = ShellQuote(*exe);
  cmd += " ndi-worker --capture";
  // A media file takes the place of all device options; ApplyLocalInput has refused the
  // combination before it comes here.
  if (!p.MediaInput.empty()) {
    cmd += " --media " + ShellQuote(p.MediaInput);
  } else {
    if (!p.CaptureVideo.empty()) cmd += " --video " + ShellQuote(p.CaptureVideo);
    if (!p.CaptureAudio.empty()) {
      cmd += " --audio " + ShellQuote(p.CaptureAudio);
      // The offset shifts the sound device, so it is written only along with one, and it may be
      // negative.
      if (p.AudioOffset != Duration()) cmd += " --audio-offset " + FormatSeconds(p.AudioOffset);
    }
    if (!p.CaptureFormat.empty()) cmd += " --format " + ShellQuote(p.CaptureFormat);
  }
  cmd += kWorkerURL;
  if (!c.NDIFFmpegPath.empty()) cmd += " --ffmpeg " + ShellQuote(c.NDIFFmpegPath);
  cmd += EncodeFlags(p);
  return cmd;
}

// Expects CaptureAudio to be set, since the device is written without a test.
common::Result<std::string> SoundInputCommand(const Conf& c, const Path& p) {
  auto exe = Executable();
  if (!exe) return common::Fail(exe.error());
  std::string cmd = ShellQuote(*exe);
  cmd += " sound-worker --in --device " + ShellQuote(p.CaptureAudio);
  cmd += kWorkerURL;
  // This worker is given a delay only, so a negative offset is left out; ValidateSound refuses it
  // for a sound-only path.
  if (p.AudioOffset > Duration()) cmd += " --delay " + FormatSeconds(p.AudioOffset);
  if (!c.NDIFFmpegPath.empty()) cmd += " --ffmpeg " + ShellQuote(c.NDIFFmpegPath);
  return cmd;
}

// Gives the flags for settings that differ from "high" and "h264", each with a leading space, or
// an empty text. The values go in unquoted, so CheckEncode must have accepted them first.
std::string EncodeFlags(const Path& p) {
  std::string out;
  if (!p.EncodeQuality.empty() && p.EncodeQuality != "high") out += " --quality " + p.EncodeQuality;
  if (p.EncodeCodec == "h265") out += " --codec h265";
  if (!p.EncodeSize.empty()) {
    std::string_view size = p.EncodeSize;
    // "1080p" is written as " --size 1080".
    if (size.ends_with('p')) size.remove_suffix(1);
    out += " --size ";
    out += size;
  }
  if (!p.EncodeFPS.empty()) out += " --fps " + p.EncodeFPS;
  return out;
}

// Accepts an empty setting as not given; other values must match a table entry exactly, case
// included.
common::Status CheckEncode(const Path& p) {
  if (!p.EncodeQuality.empty() && !OneOf(p.EncodeQuality, EncodeQualities)) {
    return common::Fail("invalid 'encodeQuality': use low, medium, high, veryhigh or max");
  }
  if (!p.EncodeCodec.empty() && p.EncodeCodec != "h264" && p.EncodeCodec != "h265") {
    return common::Fail("invalid 'encodeCodec': use h264 or h265");
  }
  if (!p.EncodeSize.empty() && !OneOf(p.EncodeSize, EncodeSizes)) {
    return common::Fail("invalid 'encodeSize': use 2160p, 1440p, 1080p, 720p or 480p");
  }
  if (!p.EncodeFPS.empty() && !OneOf(p.EncodeFPS, EncodeFrameRates)) {
    return common::Fail("invalid 'encodeFPS': use 25, 30, 50 or 60");
  }
  return common::Ok();
}

common::Status ApplyNDIInput(Path& p, const Conf& c) {
  if (p.NDIInput.empty()) return common::Ok();
  if (!ValidLine(p.NDIInput, 256)) return common::Fail("invalid 'ndiInput'");
  if (p.Regexp) {
    return common::Fail("'ndiInput' cannot be used in a path with a regular expression (or path 'all_others')");
  }
  if (p.Edge) return common::Fail("'ndiInput' and 'edge' cannot be used together");
  if (p.Source != "publisher") return common::Fail("'ndiInput' can only be used when source is 'publisher'");
  // A command with the marker comes from an earlier validation and may be replaced; any other
  // belongs to the user and is a conflict.
  if (!p.RunOnInit.empty() && p.RunOnInit.find(kIngestMarker) == std::string::npos) {
    return common::Fail("'ndiInput' and 'runOnInit' cannot be used together");
  }
  if (auto st = CheckEncode(p); !st) return st;

  auto cmd = NDIInputCommand(c, p.NDIInput);
  if (!cmd) return common::Fail(cmd.error());
  if (!p.NDIInputAudio.empty()) {
    *cmd += " --sound " + ShellQuote(p.NDIInputAudio);
    // The offset applies to the separate sound device, not to the sound that comes with the NDI
    // source.
    if (p.AudioOffset != Duration()) *cmd += " --sound-offset " + FormatSeconds(p.AudioOffset);
  }
  *cmd += EncodeFlags(p);
  // Stored after every step has succeeded, so a failure leaves the path as it was. The command is
  // built from the settings and not from the old command, so a second run does not add flags
  // twice.
  p.RunOnInit = std::move(*cmd);
  p.RunOnInitRestart = true;
  return common::Ok();
}

common::Status ApplyLocalInput(Path& p, const Conf& c) {
  const bool video = !p.CaptureVideo.empty();
  const bool audio = !p.CaptureAudio.empty();
  const bool media = !p.MediaInput.empty();
  // Without an input there is nothing to build, but a format on its own is still reported.
  if (!video && !audio && !media) {
    if (!p.CaptureFormat.empty()) return common::Fail("'captureFormat' needs 'captureVideo'");
    return common::Ok();
  }
  if ((video || audio) && media) return common::Fail("'captureVideo' and 'mediaInput' cannot be used together");
  if (!p.CaptureFormat.empty() && !video) return common::Fail("'captureFormat' needs 'captureVideo'");
  // An unset field is an empty text, which passes, so all three can be tested without asking which
  // are in use.
  if (!ValidLine(p.CaptureVideo, kMaxDeviceLength) || !ValidLine(p.CaptureAudio, kMaxDeviceLength) ||
      !ValidLine(p.MediaInput, kMaxDeviceLength)) {
    return common::Fail("invalid local input");
  }
  // Size and rate are each optional: "1920x1080", "@29.97" and the empty text all match. Compiled
  // once, at the first call that gets here.
  static const RE2 kCaptureFormat(R"(^(\d{2,4}x\d{2,4})?(@\d{1,3}(\.\d{1,3})?)?$)");
  if (!RE2::FullMatch(p.CaptureFormat, kCaptureFormat)) {
    return common::Fail("invalid 'captureFormat': use for instance 1920x1080@30");
  }
  if (p.Regexp) {
    return common::Fail("a local input cannot be used in a path with a regular expression (or path 'all_others')");
  }
  if (p.Edge) return common::Fail("a local input and 'edge' cannot be used together");
  if (!p.NDIInput.empty()) return common::Fail("a local input and 'ndiInput' cannot be used together");
  if (p.Source != "publisher") return common::Fail("a local input can only be used when source is 'publisher'");
  // Either marker will do, because a path may have changed between sound only and video since its
  // command was built.
  if (!p.RunOnInit.empty() && p.RunOnInit.find(kCaptureMarker) == std::string::npos &&
      p.RunOnInit.find(kSoundMarker) == std::string::npos) {
    return common::Fail("a local input and 'runOnInit' cannot be used together");
  }
  if (auto st = CheckEncode(p); !st) return st;

  // Sound alone goes to the sound worker; sound along with video stays in the capture command.
  auto cmd = (video || media) ? LocalInputCommand(c, p) : SoundInputCommand(c, p);
  if (!cmd) return common::Fail(cmd.error());
  p.RunOnInit = std::move(*cmd);
  p.RunOnInitRestart = true;
  return common::Ok();
}

common::Status ValidateNDI(const Path& p) {
  if (auto f = ndi::proto::ParseFormat(p.NDIFormat); !f) {
    return common::Fail(common::Errorf("invalid 'ndiFormat': %w", f.error()));
  }
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Both ends of this range, and of the one below, are allowed.
  if (p.NDIOfflineHold < Duration(seconds(0)) || p.NDIOfflineHold > Duration(seconds(30))) {
    return common::Fail("'ndiOfflineHold' must be between 0s and 30s");
  }
  if (p.NDIAudioDelay < Duration(milliseconds(-500)) || p.NDIAudioDelay > Duration(milliseconds(500))) {
    return common::Fail("'ndiAudioDelay' must be between -500ms and 500ms");
  }
  if (!p.NDISlate.empty()) {
    // The check goes by the name alone; the image is not opened here.
    const std::string ext = LowerExtension(p.NDISlate);
    if ((ext != ".png" && ext != ".jpg" && ext != ".jpeg") || HasLineBreakOrNul(p.NDISlate)) {
      return common::Fail("'ndiSlate' must be a PNG or JPEG image");
    }
  }
  if (!ValidLine(p.NDISlateTitle, 200)) {
    return common::Fail("'ndiSlateTitle' must be shorter than 200 characters, on a single line");
  }
  if (!ValidLine(p.NDISlateText, 200)) {
    return common::Fail("'ndiSlateText' must be shorter than 200 characters, on a single line");
  }
  if (!p.NDIDrop.empty() && (LowerExtension(p.NDIDrop) != ".json" || HasLineBreakOrNul(p.NDIDrop))) {
    return common::Fail("'ndiDrop' must be a JSON file");
  }
  if (p.Regexp && (p.NDI || !p.NDIBackup.empty())) {
    return common::Fail(
        "'ndi' and 'ndiBackup' cannot be used in a path with a regular expression (or path 'all_others'): each NDI "
        "source is a configured path");
  }
  return common::Ok();
}

common::Status ValidateSound(const Path& p) {
  using std::chrono::seconds;
  if (!p.SoundOutput.empty()) {
    if (!ValidLine(p.SoundOutput, kMaxDeviceLength)) return common::Fail("invalid 'soundOutput'");
    if (p.Regexp) {
      return common::Fail(
          "'soundOutput' cannot be used in a path with a regular expression (or path 'all_others')");
    }
  }
  if (p.SoundOutputDelay < Duration(seconds(0)) || p.SoundOutputDelay > Duration(seconds(5))) {
    return common::Fail("'soundOutputDelay' must be between 0s and 5s");
  }
  // Written as a negated range so that NaN is refused too: every comparison with NaN is false, and
  // a test for below or above would let it pass.
  if (!(p.SoundOutputGain >= -24 && p.SoundOutputGain <= 12)) {
    return common::Fail("'soundOutputGain' must be between -24 and 12 (dB)");
  }
  if (p.AudioOffset < Duration(seconds(-1)) || p.AudioOffset > Duration(seconds(2))) {
    return common::Fail("'audioOffset' must be between -1s and 2s");
  }
  if (!p.NDIInputAudio.empty()) {
    if (!ValidLine(p.NDIInputAudio, kMaxDeviceLength)) return common::Fail("invalid 'ndiInputAudio'");
    if (p.NDIInput.empty()) return common::Fail("'ndiInputAudio' needs 'ndiInput'");
  }
  if (p.AudioOffset != Duration()) {
    if (p.CaptureAudio.empty() && p.NDIInputAudio.empty()) {
      return common::Fail("'audioOffset' needs 'captureAudio' or 'ndiInputAudio'");
    }
    // With video or an NDI source the sound may also be moved ahead, down to -1 s. Alone it has
    // nothing to be ahead of, and its command can carry only a delay.
    const bool sound_only = !p.CaptureAudio.empty() && p.CaptureVideo.empty() && p.NDIInputAudio.empty();
    if (sound_only && p.AudioOffset < Duration()) {
      return common::Fail("a sound-only input can only be delayed: 'audioOffset' must be 0s or more");
    }
  }
  return common::Ok();
}

common::Status ValidateNDI(const Conf& c) {
  const auto decoders = ndi::proto::HardwareDecoders();
  if (std::find(decoders.begin(), decoders.end(), c.NDIHardwareDecode) == decoders.end()) {
    // Collects the accepted names so that the error can list them.
    std::string list;
    for (const std::string_view d : decoders) {
      if (!list.empty()) list += ", ";
      list += d;
    }
    return common::Fail(
        common::Sprintf("invalid 'ndiHardwareDecode': '%s', available are %s", c.NDIHardwareDecode, list));
  }
  if (!ValidLine(c.NDINamePrefix, 100)) {
    return common::Fail("'ndiNamePrefix' must be shorter than 100 characters, on a single line");
  }
  if (HasLineBreakOrNul(c.NDIGroups)) return common::Fail("invalid 'ndiGroups'");
  if (!c.NDIDiscoveryServer.empty()) {
    std::string_view rest = c.NDIDiscoveryServer;
    while (true) {
      const size_t comma = rest.find(',');
      // Without a comma the position is npos and the item is the whole rest. An empty item, as
      // after a trailing comma, is refused below for its empty host.
      const std::string_view item = unicode::TrimSpace(rest.substr(0, comma));
      std::string_view host = item;
      std::string_view port;
      if (!SplitHostPort(item, host, port)) {
        // Not in the host:port form, so the whole item is the host, as with a plain name or the
        // bare address "fd00::1". The split may already have written to both, hence the reset.
        host = item;
        port = {};
      }
      if (host.empty() || host.find_first_of(" /\\\"") != host.npos) {
        return common::Fail(common::Sprintf(
            "invalid 'ndiDiscoveryServer': '%s' (use host or host:port, comma separated)", item));
      }
      if (!port.empty() && !ValidPort(port)) {
        return common::Fail(common::Sprintf("invalid port in 'ndiDiscoveryServer': '%s'", item));
      }
      if (comma == rest.npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return common::Ok();
}

// Needs the complete path table, since a backup may come later in it than the path that names it.
// Only the direct link is checked, so two paths may back each other up.
common::Status ValidateNDIBackups(const Conf& c) {
  for (const auto& [name, p] : c.Paths) {
    if (p.NDIBackup.empty()) continue;
    if (p.NDIBackup == name) return common::Fail(common::Sprintf("path '%s': 'ndiBackup' must be another path", name));
    const auto it = c.Paths.find(p.NDIBackup);
    if (it == c.Paths.end() || it->second.Regexp) {
      return common::Fail(
          common::Sprintf("path '%s': 'ndiBackup' must be a configured path, '%s' is not", name, p.NDIBackup));
    }
  }
  return common::Ok();
}

common::Status ValidateSound(const Conf& c) {
  if (!ValidLine(c.IntercomDeskInput, kMaxDeviceLength) || !ValidLine(c.IntercomDeskOutput, kMaxDeviceLength)) {
    return common::Fail("invalid intercom sound device");
  }
  if (c.SoundDriver != "auto" && c.SoundDriver != "wdm" && c.SoundDriver != "asio") {
    return common::Fail("invalid 'soundDriver': use auto, wdm or asio");
  }
  if (!ValidLine(c.ASIODriver, kMaxDeviceLength)) return common::Fail("invalid 'asioDriver'");

  // Collects the outputs alone; the intercom's input device is not part of the rule. The intercom
  // goes in first and is therefore the one named first in a clash.
  std::vector<DeviceUser> users;
  if (!c.IntercomDeskOutput.empty()) {
    if (auto st = RegisterDevice(users, c.IntercomDeskOutput, "the intercom"); !st) return st;
  }
  if (c.OptionalPaths) {
    for (const auto& [name, entry] : *c.OptionalPaths) {  // byte order of the names
      // The names come from the entries as written, but the device is taken from the finished
      // path, so an output that the entry itself does not mention counts as well.
      const auto it = c.Paths.find(name);
      if (it == c.Paths.end() || it->second.SoundOutput.empty()) continue;
      if (auto st = RegisterDevice(users, it->second.SoundOutput, "path '" + name + "'"); !st) return st;
    }
  }
  return common::Ok();
}

// Compares names without regard to letter case or repeated spaces, so "USB  Audio" and "usb audio"
// are one device.
bool SameDevice(std::string_view a, std::string_view b) {
  return unicode::EqualFold(unicode::CollapseSpaces(a), unicode::CollapseSpaces(b));
}

}  // namespace velm::conf
