/*
 * Turns an SRT stream id into mode, path, query and credentials, and rewrites one for the log.
 * Both jobs pick the syntax by the same prefix test and cut the text with the same split, so the
 * element unmarshal stores as password is the one redactedStreamID replaces. A change to how
 * either of them picks its pieces needs the same change in the other.
 */
#include "internal/servers/srt/stream_id.hpp"

#include <vector>

#include "common/format.hpp"

namespace velm::servers::srt {

namespace {

constexpr std::string_view keyedPrefix = "#!::";
constexpr std::string_view feedbackPlaySuffix = "#feedbackplay";
constexpr std::string_view colonSyntaxMessage =
    "stream ID must be 'action:pathname[:query]' or 'action:pathname:user:pass[:query]', "
    "where action is either read or publish, pathname is the path name, user and pass are the credentials, "
    "query is an optional token containing additional information";

// Every piece between separators counts, empty ones included.
std::vector<std::string_view> split(std::string_view s, char sep) {
  // The pieces are views into the caller's text and live no longer than it. There is at least one,
  // so back() and element 0 exist even for empty text.
  std::vector<std::string_view> out;
  while (true) {
    const size_t i = s.find(sep);
    if (i == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
}

}  // namespace

common::Status streamID::unmarshal(std::string_view raw) {
  if (raw.starts_with(keyedPrefix)) {
    for (std::string_view piece : split(raw.substr(keyedPrefix.size()), ',')) {
      // Only the first "=" divides: "s=pa=ss=" gives the value "pa=ss=".
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) return common::Fail("invalid value");
      const std::string_view key = piece.substr(0, eq);
      const std::string_view value = piece.substr(eq + 1);
      // Skips the empty key too, which key[0] below could not read.
      if (key.size() != 1) continue;
      switch (key[0]) {
        case 'r':
          path = value;
          break;
        case 'u':
          user = value;
          break;
        case 's':
          pass = value;
          break;
        case 'm':
          if (value == "publish") {
            mode = Mode::Publish;
          } else if (value == "request") {
            mode = Mode::Read;
          } else {
            return common::Fail(common::Sprintf("unsupported mode '%s'", value));
          }
          break;
        default:  // "h" (host) and "t" (type) among them
          break;
      }
    }
    return common::Ok();
  }

  std::vector<std::string_view> parts = split(raw, ':');
  if (parts.size() < 2 || parts.size() > 5) return common::Fail(std::string(colonSyntaxMessage));

  // Some players append this to the last element; it is not part of it.
  if (std::string_view& last = parts.back(); last.ends_with(feedbackPlaySuffix)) {
    // Through the reference this shortens the element in parts, whichever field it becomes.
    last.remove_suffix(feedbackPlaySuffix.size());
  }

  if (parts[0] == "read") {
    mode = Mode::Read;
  } else if (parts[0] == "publish") {
    mode = Mode::Publish;
  } else {
    return common::Fail(std::string(colonSyntaxMessage));
  }
  path = parts[1];

  // The count decides what the third element is: the query in "read:cam:x", the user in
  // "read:cam:x:y".
  switch (parts.size()) {
    case 3:
      query = parts[2];
      break;
    case 4:
      user = parts[2];
      pass = parts[3];
      break;
    case 5:
      user = parts[2];
      pass = parts[3];
      query = parts[4];
      break;
    default:
      break;
  }
  return common::Ok();
}

std::string redactedStreamID(std::string_view raw) {
  constexpr std::string_view redacted = "<redacted>";
  std::string out;
  if (raw.starts_with(keyedPrefix)) {
    out = keyedPrefix;
    bool first = true;
    for (std::string_view piece : split(raw.substr(keyedPrefix.size()), ',')) {
      if (!first) out += ',';
      first = false;
      if (piece.starts_with("s=")) {
        out += "s=";
        out += redacted;
      } else {
        out += piece;
      }
    }
    return out;
  }
  const auto elements = split(raw, ':');
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) out += ':';
    // Index 3 is the password for four or five elements; longer ids that unmarshal refuses lose it
    // as well.
    out += i == 3 ? redacted : elements[i];
  }
  return out;
}

}  // namespace velm::servers::srt
