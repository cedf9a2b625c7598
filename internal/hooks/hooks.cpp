/*
 * Binds pairs of external commands to a condition that begins and later ends. Each hook function
 * gathers its variables, fills a hookPair and hands it to runHook, which starts the first command
 * at once and returns a closure holding what the second one needs. Calling that closure ends the
 * first command and launches the second. PathEnvironment builds the base variables that path hooks
 * extend, while OnConnect makes its own set; both take the port from AddressPort.
 */
#include "internal/hooks/hooks.hpp"

#include <atomic>
#include <memory>

#include "common/url.hpp"

namespace velm::hooks {

namespace {

// One hook pair: what to start and what to run when it stops.
struct hookPair {
  // A bare pointer that the OnExit callback and the closer use again long after the hook function
  // has returned.
  logger::Writer* logger = nullptr;
  externalcmd::Pool* pool = nullptr;
  // A view, not a copy: the callers pass string literals, which last for the whole program. A name
  // built at run time would dangle in the OnExit callback and in the closer.
  std::string_view start_name;  // "runOnInit"
  std::string start_cmd;
  bool restart = false;
  std::string_view close_name;  // "runOnUnDemand"; empty: none
  std::string close_cmd;
  externalcmd::Environment env;
};

// Starts the pair's starting command; the closer stops it and launches the
// closing command. `with_reason`: the stop line carries the closer's reason.
std::function<void(std::string_view)> runHook(hookPair pair, bool with_reason) {
  // Without commands there is nothing to keep: every reader and connection
  // asks, and most configurations set none.
  if (pair.start_cmd.empty() && pair.close_cmd.empty()) return [](std::string_view) {};
  // Stays empty when just a closing command is set; the closer then writes no stop line and goes
  // straight to the launch.
  std::optional<externalcmd::Cmd> started;
  if (!pair.start_cmd.empty()) {
    externalcmd::Cmd c;
    c.Pool = pair.pool;
    c.Cmdstr = pair.start_cmd;
    c.Restart = pair.restart;
    // Copied rather than moved, because the closing command gets the same variables later.
    c.Env = pair.env;
    c.OnExit = [logger = pair.logger, name = pair.start_name](const common::Error& err) {
      logger->Log(logger::Level::Info, "%s command exited: %v", name, err);
    };
    // Logged before the start: a command that fails at once reports its
    // end from the pool's thread, and that line must come after this one.
    pair.logger->Log(logger::Level::Info, "%s command started", pair.start_name);
    c.Start();
    started = std::move(c);
  }
  // std::function can be copied, and its copies share this flag through the pointer. The first
  // call flips it to true; a later call on whichever copy sees true and returns, so the closing
  // command is launched at most once.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  return [pair = std::move(pair), started = std::move(started), closed, with_reason](std::string_view reason) mutable {
    if (closed->exchange(true)) return;
    if (started) {
      started->Close();
      if (with_reason) {
        pair.logger->Log(logger::Level::Info, "%s command stopped: %v", pair.start_name, reason);
      } else {
        pair.logger->Log(logger::Level::Info, "%s command stopped", pair.start_name);
      }
    }
    if (!pair.close_cmd.empty()) {
      // A local handle, dropped at the end of the block, so the closer keeps no way to stop this
      // command. No OnExit is set either, hence no line about its end.
      externalcmd::Cmd c;
      c.Pool = pair.pool;
      c.Cmdstr = pair.close_cmd;
      c.Env = pair.env;
      c.Start();
      pair.logger->Log(logger::Level::Info, "%s command launched", pair.close_name);
    }
  };
}

// Adapts a runHook closure to Closer by passing an empty reason. The reason is not logged, since
// the callers build these hooks with `with_reason` false.
Closer withoutReason(std::function<void(std::string_view)> closer) {
  return [closer = std::move(closer)] { closer({}); };
}

// Sets the variable for an empty query too, so a script finds it in either case: "a=b c" becomes
// "a%3Db+c".
void addQuery(externalcmd::Environment& env, std::string_view query) {
  env["RLX_QUERY"] = common::QueryEscape(query);
}

// Without a source the two variables are left out, not set to empty texts.
void addSource(externalcmd::Environment& env, const std::optional<defs::APIPathSource>& desc) {
  if (!desc) return;
  env["RLX_SOURCE_TYPE"] = desc->Type;
  env["RLX_SOURCE_ID"] = desc->ID;
}

}  // namespace

Closer OnInit(const OnInitParams& params) {
  return withoutReason(runHook({.logger = params.Logger,
                                .pool = params.ExternalCmdPool,
                                .start_name = "runOnInit",
                                .start_cmd = params.Conf->RunOnInit,
                                .restart = params.Conf->RunOnInitRestart,
                                .close_name = {},
                                .close_cmd = {},
                                .env = params.ExternalCmdEnv},
                               false));
}

ReasonCloser OnDemand(const OnDemandParams& params) {
  // A copy to extend: the parameters are const, and the caller's base variables must stay free of
  // this request's query.
  externalcmd::Environment env = params.ExternalCmdEnv;
  addQuery(env, params.Query);
  return runHook({.logger = params.Logger,
                  .pool = params.ExternalCmdPool,
                  .start_name = "runOnDemand",
                  .start_cmd = params.Conf->RunOnDemand,
                  .restart = params.Conf->RunOnDemandRestart,
                  .close_name = "runOnUnDemand",
                  .close_cmd = params.Conf->RunOnUnDemand,
                  .env = std::move(env)},
                 true);
}

Closer OnAvailable(const OnAvailableParams& params) {
  externalcmd::Environment env = params.ExternalCmdEnv;
  addQuery(env, params.Query);
  addSource(env, params.Desc);
  return withoutReason(runHook({.logger = params.Logger,
                                .pool = params.ExternalCmdPool,
                                .start_name = "runOnAvailable",
                                .start_cmd = params.Conf->RunOnAvailable,
                                .restart = params.Conf->RunOnAvailableRestart,
                                .close_name = "runOnUnavailable",
                                .close_cmd = params.Conf->RunOnUnavailable,
                                .env = std::move(env)},
                               false));
}

Closer OnOnline(const OnOnlineParams& params) {
  externalcmd::Environment env = params.ExternalCmdEnv;
  addQuery(env, params.Query);
  addSource(env, params.Desc);
  return withoutReason(runHook({.logger = params.Logger,
                                .pool = params.ExternalCmdPool,
                                .start_name = "runOnOnline",
                                .start_cmd = params.Conf->RunOnOnline,
                                .restart = params.Conf->RunOnOnlineRestart,
                                .close_name = "runOnOffline",
                                .close_cmd = params.Conf->RunOnOffline,
                                .env = std::move(env)},
                               false));
}

Closer OnRead(const OnReadParams& params) {
  externalcmd::Environment env = params.ExternalCmdEnv;
  addQuery(env, params.Query);
  env["RLX_READER_TYPE"] = params.Reader.Type;
  env["RLX_READER_ID"] = params.Reader.ID;
  return withoutReason(runHook({.logger = params.Logger,
                                .pool = params.ExternalCmdPool,
                                .start_name = "runOnRead",
                                .start_cmd = params.Conf->RunOnRead,
                                .restart = params.Conf->RunOnReadRestart,
                                .close_name = "runOnUnread",
                                .close_cmd = params.Conf->RunOnUnread,
                                .env = std::move(env)},
                               false));
}

Closer OnConnect(const OnConnectParams& params) {
  // Built from nothing, because a connection has no path yet: no base variables and no query go
  // in.
  externalcmd::Environment env = {
      {"RTSP_PORT", AddressPort(params.RTSPAddress)},
      {"RLX_CONN_TYPE", params.Desc.Type},
      {"RLX_CONN_ID", params.Desc.ID},
  };
  return withoutReason(runHook({.logger = params.Logger,
                                .pool = params.ExternalCmdPool,
                                .start_name = "runOnConnect",
                                .start_cmd = params.RunOnConnect,
                                .restart = params.RunOnConnectRestart,
                                .close_name = "runOnDisconnect",
                                .close_cmd = params.RunOnDisconnect,
                                .env = std::move(env)},
                               false));
}

externalcmd::Environment PathEnvironment(std::string_view name, const std::vector<std::string>& matches,
                                         std::string_view rtsp_address) {
  externalcmd::Environment env = {
      {"RLX_PATH", std::string(name)},
      {"RTSP_PATH", std::string(name)},
      {"RTSP_PORT", AddressPort(rtsp_address)},
  };
  // Starts at 1 to leave out the whole match. {"cam12", "1", "2"} gives G1=1 and G2=2; an empty
  // list or a lone whole match adds nothing, and an empty group still gets its variable.
  for (size_t i = 1; i < matches.size(); ++i) env[std::string("G").append(std::to_string(i))] = matches[i];
  return env;
}

// Works on the text alone and returns the port as written, without checking that it is a number.
std::string AddressPort(std::string_view address) {
  std::string_view rest;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    // The port must follow the bracket directly. For "[::]:8554" the bracket is at 3 and the colon
    // at 4, so the port starts at 5; "[::1]" ends at its bracket and gives an empty text.
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return {};
    rest = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    // Exactly one colon is accepted here. In "::1" the first colon is at 0 and the last at 1, so a
    // bare IPv6 address is not mistaken for a host with port 1.
    if (colon == std::string_view::npos || address.find(':') != colon) return {};
    rest = address.substr(colon + 1);
  }
  // Catches leftovers behind a bracketed host, such as the second colon of "[::]:80:1".
  if (rest.find_first_of("[]:") != std::string_view::npos) return {};
  return std::string(rest);
}

}  // namespace velm::hooks
