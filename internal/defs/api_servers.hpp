// What the control API, the metrics and the dashboard see of the protocol
// servers: six narrow interfaces (list, get, kick) answering with the
// records of internal/defs/api_records.hpp.
//
// Lists are `APIList<T>`: the servers fill `Items` (one per connection,
// session or muxer, oldest first) and leave the counts at 0 for the API's
// paging. A get or kick of an identifier that no element has fails with
// ErrConnectionNotFound, ErrSessionNotFound or ErrMuxerNotFound; every
// operation fails with "terminated" (common::ErrTerminated) once its server
// is closing. A server that is off is handed to its users as nullptr.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "internal/defs/api_records.hpp"

namespace velm::defs {

inline constexpr common::ErrorKind ErrConnectionNotFound{"connection not found"};
inline constexpr common::ErrorKind ErrSessionNotFound{"session not found"};
inline constexpr common::ErrorKind ErrMuxerNotFound{"muxer not found"};

// ---- the servers as the API sees them ----

template <typename T>
using APIResult = common::Task<common::Result<T>>;

// Both the RTSP and the RTSPS server.
class APIRTSPServer {
 public:
  virtual ~APIRTSPServer() = default;
  virtual APIResult<APIRTSPConn> APIConnsGet(common::UUID id) = 0;
  virtual APIResult<APIRTSPConnsList> APIConnsList() = 0;
  virtual APIResult<APIRTSPSession> APISessionsGet(common::UUID id) = 0;
  // Closes the session, not its connections.
  virtual common::Task<common::Status> APISessionsKick(common::UUID id) = 0;
  virtual APIResult<APIRTSPSessionList> APISessionsList() = 0;
};

// Both the RTMP and the RTMPS server.
class APIRTMPServer {
 public:
  virtual ~APIRTMPServer() = default;
  virtual APIResult<APIRTMPConn> APIConnsGet(common::UUID id) = 0;
  virtual common::Task<common::Status> APIConnsKick(common::UUID id) = 0;
  virtual APIResult<APIRTMPConnList> APIConnsList() = 0;
};

class APIHLSServer {
 public:
  virtual ~APIHLSServer() = default;
  virtual APIResult<APIHLSMuxer> APIMuxersGet(std::string path) = 0;
  virtual APIResult<APIHLSMuxerList> APIMuxersList() = 0;
  virtual APIResult<APIHLSSession> APISessionsGet(common::UUID id) = 0;
  virtual common::Task<common::Status> APISessionsKick(common::UUID id) = 0;
  virtual APIResult<APIHLSSessionList> APISessionsList() = 0;
};

class APISRTServer {
 public:
  virtual ~APISRTServer() = default;
  virtual APIResult<APISRTConn> APIConnsGet(common::UUID id) = 0;
  virtual common::Task<common::Status> APIConnsKick(common::UUID id) = 0;
  virtual APIResult<APISRTConnList> APIConnsList() = 0;
};

class APIWebRTCServer {
 public:
  virtual ~APIWebRTCServer() = default;
  virtual APIResult<APIWebRTCSession> APISessionsGet(common::UUID id) = 0;
  virtual common::Task<common::Status> APISessionsKick(common::UUID id) = 0;
  virtual APIResult<APIWebRTCSessionList> APISessionsList() = 0;
};

class APIMoQServer {
 public:
  virtual ~APIMoQServer() = default;
  virtual APIResult<APIMoQSession> APISessionsGet(common::UUID id) = 0;
  virtual common::Task<common::Status> APISessionsKick(common::UUID id) = 0;
  virtual APIResult<APIMoQSessionList> APISessionsList() = 0;
};

}  // namespace velm::defs
