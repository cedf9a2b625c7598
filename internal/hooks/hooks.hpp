// Hooks: the user commands that run while something lasts.
//
// Each function starts the starting command of one hook pair (when its
// setting is not empty) with the hook's variables, logs "runOn... command
// started", and returns a closer. The caller calls the closer exactly once,
// when the condition ends: it stops the starting command (killing every
// process it started), logs "runOn... command stopped", then launches the
// closing command (when its setting is not empty) with the same variables
// and logs "runOn... command launched"; the closing command runs until it
// ends by itself, counted by the pool. Each end of a starting command other
// than the stop is logged as "runOn... command exited: <error>" (Cmd's
// reports), never after its closer has returned.
//
//   auto onOffline = hooks::OnOnline({.Logger = this, .ExternalCmdPool = pool, .Conf = conf.get(),
//                                     .ExternalCmdEnv = ExternalCmdEnv(), .Desc = source, .Query = query});
//   ...
//   onOffline();
//
// Variables (all as texts):
// - a path's base (ExternalCmdEnv, see PathEnvironment): "RLX_PATH" and
//   "RTSP_PATH" (the name), "RTSP_PORT", "G1", "G2"... (the groups of a "~"
//   name);
// - "RLX_QUERY": the query of the request, escaped as a URL query component
//   (a blank as "+", "&" as "%26", "=" as "%3D");
// - "RLX_SOURCE_TYPE", "RLX_SOURCE_ID" (when a source is given),
//   "RLX_READER_TYPE", "RLX_READER_ID";
// - for connections only "RTSP_PORT", "RLX_CONN_TYPE" and "RLX_CONN_ID".
//
// Lines go through the caller's `Logger`, at info level, so they carry the
// caller's prefix. The logger and the pool must outlive the closer's call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/conf/path.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/externalcmd/cmd.hpp"
#include "internal/logger/writer.hpp"

namespace velm::hooks {

// Stops the starting command and launches the closing one; call once.
using Closer = std::function<void()>;
// The same, with the reason that the stop line gives ("not needed by
// anyone", "timed out").
using ReasonCloser = std::function<void(std::string_view reason)>;

// `Conf` is read during the call only.
struct OnInitParams {
  logger::Writer* Logger = nullptr;
  externalcmd::Pool* ExternalCmdPool = nullptr;
  const conf::Path* Conf = nullptr;
  externalcmd::Environment ExternalCmdEnv;
};

struct OnDemandParams {
  logger::Writer* Logger = nullptr;
  externalcmd::Pool* ExternalCmdPool = nullptr;
  const conf::Path* Conf = nullptr;
  externalcmd::Environment ExternalCmdEnv;
  std::string Query;
};

struct OnAvailableParams {
  logger::Writer* Logger = nullptr;
  externalcmd::Pool* ExternalCmdPool = nullptr;
  const conf::Path* Conf = nullptr;
  externalcmd::Environment ExternalCmdEnv;
  std::optional<defs::APIPathSource> Desc;
  std::string Query;
};

// The online hooks take what the available ones take.
using OnOnlineParams = OnAvailableParams;

struct OnReadParams {
  logger::Writer* Logger = nullptr;
  externalcmd::Pool* ExternalCmdPool = nullptr;
  const conf::Path* Conf = nullptr;
  externalcmd::Environment ExternalCmdEnv;
  defs::APIPathReader Reader;
  std::string Query;
};

// A connection of the RTSP, RTMP or SRT server; the settings are the global
// ones of the same keys.
struct OnConnectParams {
  logger::Writer* Logger = nullptr;
  externalcmd::Pool* ExternalCmdPool = nullptr;
  std::string RunOnConnect;
  bool RunOnConnectRestart = false;
  std::string RunOnDisconnect;
  std::string RTSPAddress;
  defs::APIPathReader Desc;
};

// runOnInit with runOnInitRestart; no closing command.
[[nodiscard]] Closer OnInit(const OnInitParams& params);
// runOnDemand with runOnDemandRestart, then runOnUnDemand.
[[nodiscard]] ReasonCloser OnDemand(const OnDemandParams& params);
// runOnAvailable with runOnAvailableRestart, then runOnUnavailable.
[[nodiscard]] Closer OnAvailable(const OnAvailableParams& params);
// runOnOnline with runOnOnlineRestart, then runOnOffline.
[[nodiscard]] Closer OnOnline(const OnOnlineParams& params);
// runOnRead with runOnReadRestart, then runOnUnread.
[[nodiscard]] Closer OnRead(const OnReadParams& params);
// runOnConnect with runOnConnectRestart, then runOnDisconnect.
[[nodiscard]] Closer OnConnect(const OnConnectParams& params);

// The base variables of a path's hooks: "RLX_PATH" and "RTSP_PATH" (the
// name), "RTSP_PORT" (AddressPort of the RTSP address) and, for each group
// of the name's regular expression (matches[1], matches[2]...), "G1", "G2"
// and so on. matches[0], the whole match, is not exported.
[[nodiscard]] externalcmd::Environment PathEnvironment(std::string_view name, const std::vector<std::string>& matches,
                                                       std::string_view rtsp_address);

// The port part of a listener address ("8554" of ":8554", "[::]:8554" or
// "0.0.0.0:8554"); empty when the address has none or cannot be read.
[[nodiscard]] std::string AddressPort(std::string_view address);

}  // namespace velm::hooks
