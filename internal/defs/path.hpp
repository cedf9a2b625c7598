// The vocabulary of the path system: what protocol servers, static sources,
// the control API, the dashboard and the NDI outputs ask of the path
// manager and of the paths, and the interfaces they implement for it.
//
// Every publish, read, describe or lookup carries a `PathAccessRequest`
// (who asks for which path and how). The requests are calls on the owner's
// strand: a request record goes in, and the answer record (or the error)
// comes back as the result of the awaited call.
//
//   defs::PathAddReaderReq req{.Author = this, .AccessRequest = {.Name = "cam1", .Proto = "rtmp", ...}};
//   auto res = co_await path_manager->AddReader(std::move(req));
//   if (!res && res.error().Is(defs::ErrPathNoStreamAvailable)) ...404...
//   ... res->Stream ...
//   co_await res->Path->RemoveReader({.Author = this});
//
// A publisher or a reader is a log writer with its own prefix (`Log` of
// logger::Writer), describes itself for the API and can be asked to close.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "internal/auth/request.hpp"
#include "internal/conf/path.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/logger/writer.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::stream {
class Stream;
class SubStream;
}  // namespace velm::stream

namespace velm::defs {

// Who asks for which path, and how.
struct PathAccessRequest {
  // The path name, without leading slash.
  std::string Name{};
  // The query of the client's URL, without "?".
  std::string Query{};
  std::string UserAgent{};
  // True to publish, false to read or describe.
  bool Publish = false;
  // The caller has authenticated already.
  bool SkipAuth = false;
  auth::Protocol Proto{};
  std::optional<common::UUID> ID{};
  std::shared_ptr<const auth::Credentials> Credentials{};
  // 4 bytes (IPv4) or 16 (IPv6).
  common::Bytes IP{};
  // For clients that do not send their password in clear (RTSP Digest).
  auth::CustomVerifyFunc CustomVerifyFunc{};
  // The protocol can ask the client for credentials.
  bool EnableAskCredentials = false;

  // The authentication request: action "publish" or "read", the path from
  // Name, the other fields copied (SkipAuth is not carried).
  [[nodiscard]] auth::Request ToAuthRequest() const;
};

// The one path error that callers test by kind: the RTSP server answers it
// with 404 and other errors with 400. Its message is "no stream is available
// on path '%s'".
inline constexpr common::ErrorKind ErrPathNoStreamAvailable{"no stream is available"};
[[nodiscard]] common::Error PathNoStreamAvailableError(std::string_view path_name);

// A hook command's variables, by name.
using Environment = std::map<std::string, std::string>;

// A source of a path: a publisher, the static-source handler, the redirect.
class Source : public logger::Writer {
 public:
  [[nodiscard]] virtual APIPathSource APISourceDescribe() const = 0;
};

// A publishing session or connection.
class Publisher : public Source {
 public:
  // Asks the session to end; returns at once.
  virtual void Close() = 0;
};

// A reading session or connection, an HLS muxer or session, an NDI output.
class Reader : public logger::Writer {
 public:
  [[nodiscard]] virtual APIPathReader APIReaderDescribe() const = 0;
  // Asks the reader to end; returns at once.
  virtual void Close() = 0;
};

class Path;

struct PathAddPublisherReq {
  Publisher* Author = nullptr;  // not owned
  std::shared_ptr<rivelka::description::Session> Desc{};
  // The publisher hands over the RTP packets it received with each unit.
  bool UseRTPPackets = false;
  // The units' NTP times are replaced by times from the server's clock.
  bool ReplaceNTP = false;
  // When set, the settings found for the name must equal it, else the
  // request fails with "configuration has changed".
  std::shared_ptr<const conf::Path> ConfToCompare{};
  PathAccessRequest AccessRequest{};
};

// The path and the sub-stream stay valid as long as the publisher holds
// them (a sub-stream keeps its stream); once the path has let the publisher
// go, writes into the sub-stream go nowhere.
struct PathAddPublisherRes {
  std::shared_ptr<defs::Path> Path{};
  std::string User{};
  std::shared_ptr<stream::SubStream> SubStream{};
};

struct PathAddReaderReq {
  Reader* Author = nullptr;  // not owned
  PathAccessRequest AccessRequest{};
};

// Valid as long as the reader holds them; the stream may have been closed
// by its path meanwhile (the reader is then asked to close).
struct PathAddReaderRes {
  std::shared_ptr<defs::Path> Path{};
  std::string User{};
  std::shared_ptr<stream::Stream> Stream{};
};

struct PathDescribeReq {
  logger::Writer* Author = nullptr;  // where a refused authentication is logged
  PathAccessRequest AccessRequest{};
};

// Exactly one of Stream and Redirect is set.
struct PathDescribeRes {
  std::shared_ptr<defs::Path> Path{};
  std::shared_ptr<stream::Stream> Stream{};
  std::string Redirect{};
};

struct PathFindPathConfReq {
  logger::Writer* Author = nullptr;
  PathAccessRequest AccessRequest{};
};

struct PathFindPathConfRes {
  std::shared_ptr<const conf::Path> Conf{};
  std::string User{};
};

struct PathRemovePublisherReq {
  Publisher* Author = nullptr;
};

struct PathRemoveReaderReq {
  Reader* Author = nullptr;
};

struct PathSourceStaticSetReadyReq {
  std::shared_ptr<rivelka::description::Session> Desc{};
  bool UseRTPPackets = false;
  bool ReplaceNTP = false;
};

// The sub-stream is kept by the path until the source reports that it is
// not ready any more, or until the path has closed the source's handler.
struct PathSourceStaticSetReadyRes {
  stream::SubStream* SubStream{};
};

struct PathSourceStaticSetNotReadyReq {};

// A path, as publishers and readers see it.
class Path {
 public:
  virtual ~Path() = default;

  // The variables of the path's hook commands.
  [[nodiscard]] virtual Environment ExternalCmdEnv() const = 0;
  [[nodiscard]] virtual std::string Name() const = 0;
  // Return once the path has processed the request, or at once when the
  // path has ended.
  virtual common::Task<void> RemovePublisher(PathRemovePublisherReq req) = 0;
  virtual common::Task<void> RemoveReader(PathRemoveReaderReq req) = 0;
  // The path's current settings.
  [[nodiscard]] virtual std::shared_ptr<const conf::Path> SafeConf() const = 0;
};

// The records of the static-source handler and of the forward manager;
// defined with them.
struct APIStaticSource;
struct APIForwardDest;
template <typename T>
struct APIList;
using APIForwardDestList = APIList<APIForwardDest>;

// The path manager, as the control API and the dashboard see it.
class APIPathManager {
 public:
  virtual ~APIPathManager() = default;

  virtual common::Task<common::Result<APIForwardDest>> APIForwardDestsGet(std::string path, common::UUID id) = 0;
  virtual common::Task<common::Result<APIForwardDestList>> APIForwardDestsList(std::string path) = 0;
  virtual common::Task<common::Result<APIPath>> APIPathsGet(std::string name) = 0;
  virtual common::Task<common::Result<APIPathList>> APIPathsList() = 0;
  virtual common::Task<common::Result<APIStaticSource>> APIStaticSourcesGet(std::string name) = 0;
};

// Told which paths have a stream (the HLS server, for its automatic muxers).
class PathReadyListener {
 public:
  virtual ~PathReadyListener() = default;
  virtual void PathReady(const std::shared_ptr<Path>& path) = 0;
  virtual void PathNotReady(const std::shared_ptr<Path>& path) = 0;
};

// The path manager, as the protocol servers see it.
class ServerPathManager {
 public:
  virtual ~ServerPathManager() = default;

  virtual common::Task<common::Result<PathFindPathConfRes>> FindPathConf(PathFindPathConfReq req) = 0;
  virtual common::Task<common::Result<PathDescribeRes>> Describe(PathDescribeReq req) = 0;
  virtual common::Task<common::Result<PathAddPublisherRes>> AddPublisher(PathAddPublisherReq req) = 0;
  virtual common::Task<common::Result<PathAddReaderRes>> AddReader(PathAddReaderReq req) = 0;
  // Registers the listener (nullptr: unregisters it); the paths that have a
  // stream now.
  virtual common::Task<std::vector<std::shared_ptr<Path>>> SetHLSServer(PathReadyListener* s) = 0;
};

// "%d %s (%s)": the number of formats, "track" or "tracks", the labels
// joined by ", ".
[[nodiscard]] std::string FormatsInfo(const std::vector<std::shared_ptr<rivelka::format::Format>>& formats);
// The same over every format of the medias.
[[nodiscard]] std::string MediasInfo(const std::vector<std::shared_ptr<rivelka::description::Media>>& medias);

}  // namespace velm::defs
