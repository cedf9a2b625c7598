// The description of a stream: a `Session` of `Media` entries, read from and
// written to SDP.
//
// Every stream of the server is described by a `Session`: publishers hand
// one to the stream core, readers get one from it, and each protocol
// translates it to and from its own wire form. For SDP (RTSP DESCRIBE and
// ANNOUNCE, plain-RTP sources):
//
//   sdp::SessionDescription sd;
//   if (auto ok = sd.Unmarshal(body); !ok) return ok;     // tolerant reader
//   description::Session s;
//   if (auto ok = s.Unmarshal(sd); !ok) return ok;        // discard s on error
//   auto text = s.Marshal();                              // Result<Bytes>
//
// A session shares its medias (and they their formats) by pointer; copy the
// session, and the medias to be changed, before changing one that others may
// read. Nothing here locks: callers that share a session between tasks guard
// it themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/base/url.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/mikey/message.hpp"
#include "rtsplib/sdp/session_description.hpp"

namespace rivelka::description {

// The media IDs of one forward-error-correction group ("a=group:FEC",
// RFC 5956).
using SessionFECGroup = std::vector<std::string>;

struct Session {
  // The URL against which media control URLs are resolved (the Content-Base
  // of a DESCRIBE answer); never set by reading SDP.
  std::optional<base::URL> BaseURL;
  std::string Title;  // the session name
  bool Multicast = false;  // only read when writing SDP
  std::optional<mikey::Message> KeyMgmtMikey;  // session-level "a=key-mgmt"
  std::vector<SessionFECGroup> FECGroups;
  std::vector<std::shared_ptr<Media>> Medias;  // in SDP order

  // Builds the session from an SDP record: replaces Title and Medias, sets
  // KeyMgmtMikey when the SDP has session-level key management and appends
  // its FEC groups; BaseURL and Multicast are left alone. Fails with "no media
  // streams are present in SDP", "media %d is invalid: %w" (counted from 1),
  // "duplicate media IDs", "media IDs sent partially", "FEC group points to
  // an invalid media ID: %v", "unsupported key-mgmt: %v", or the error of
  // base64 or MIKEY reading. After a failure the session is discarded.
  [[nodiscard]] common::Status Unmarshal(const sdp::SessionDescription& sd);
  // The same: our reader and the SDP record library share one record type.
  [[nodiscard]] common::Status Unmarshal2(const sdp::SessionDescription& sd) { return Unmarshal(sd); }

  // The SDP text, or the error of a MIKEY writer. A description whose only
  // back channels are some of its medias gets "a=recvonly" on the others.
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  // The first media, in order, that has a format of exactly type T, with
  // `out` set to that format; nullptr, with `out` untouched, when none has.
  template <typename T>
  std::shared_ptr<Media> FindFormat(std::shared_ptr<T>& out) const {
    for (const auto& m : Medias) {
      if (m != nullptr && m->FindFormat(out)) return m;
    }
    return nullptr;
  }
};

}  // namespace rivelka::description
