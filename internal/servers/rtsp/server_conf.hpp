// The settings of the RTSP and RTSPS servers from the global configuration,
// as the core fills them.
//
//   if (rtsp::WantRTSP(conf)) { rtsp::ApplyConf(plain, conf, false); ... }
//   if (rtsp::WantRTSPS(conf)) { rtsp::ApplyConf(secure, conf, true); ... }
#pragma once

#include "internal/conf/conf.hpp"
#include "internal/servers/rtsp/server.hpp"

namespace velm::servers::rtsp {

// "rtsp" on and "rtspEncryption" "no" or "optional".
[[nodiscard]] bool WantRTSP(const conf::Conf& c);
// "rtsp" on and "rtspEncryption" "optional" or "strict".
[[nodiscard]] bool WantRTSPS(const conf::Conf& c);

// Fills the settings of `s` (not the collaborators: pool, metrics, path
// manager, parent, runtime) for the plain (`encryption` false) or the
// secure server.
void ApplyConf(Server& s, const conf::Conf& c, bool encryption);

}  // namespace velm::servers::rtsp
