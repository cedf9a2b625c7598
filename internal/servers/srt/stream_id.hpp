// The stream id that an SRT caller sends in its handshake.
//
// The stream id alone says whether the caller publishes to a path or reads
// from it, which path, which credentials it offers and which free-form query
// it carries. Two syntaxes are read:
//
//   #!::r=live/cam,m=publish,u=user,s=pass     the keyed syntax of the SRT
//                                              access-control convention
//   publish:live/cam:user:pass:query           our own colon syntax
//
// The colon syntax is also what other parts of the system send to our own
// listener ("read:" or "publish:" and a path name), so it is parsed exactly:
// "action:pathname[:query]" or "action:pathname:user:pass[:query]".
//
//   streamID id;
//   if (auto ok = id.unmarshal(raw); !ok) reject(...);
//
// Nothing here checks the path name: the path lookup does.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velm::servers::srt {

struct streamID {
  enum class Mode {
    Read,  // the zero value
    Publish,
  };

  Mode mode = Mode::Read;
  std::string path;
  std::string query;
  std::string user;
  std::string pass;

  // Fills the record from the raw stream id (compared byte for byte). Fails
  // with "invalid value" (keyed syntax, a piece without "="), "unsupported
  // mode '%s'" (keyed syntax, "m" neither "publish" nor "request"), or the
  // long message of the colon syntax. On failure the record may be partly
  // filled and is not to be used.
  [[nodiscard]] common::Status unmarshal(std::string_view raw);
};

// The raw stream id as it may be logged: the value of every "s" piece of the
// keyed syntax, and the fourth element of the colon syntax, become
// "<redacted>", whether the stream id parses or not.
[[nodiscard]] std::string redactedStreamID(std::string_view raw);

}  // namespace velm::servers::srt
