// The import of older configurations: a site that ran a separate tunnel
// client and an older media server carries the client's tunnel and the
// server's paths over in one step (POST /api/import, from the settings
// page). Both files are read from this computer's disk by path.
//
// The tunnel client's file is YAML (or JSON, which is YAML too); keys other
// than these are ignored, missing ones take the defaults shown:
//
//   serverAddr: relay.example.com   # the relay's address; "0.0.0.0"
//   serverPort: 7000                # the relay's port; 7000
//   token: s3cret                   # the relay's token; none
//   proxies:                        # the forwarded local services, in order
//     - name: cameras               # a name of the operator's choice
//       localPort: 8554             # the local port it forwards
//
//   auto f = readTunnelClientFile("/srv/tunnel.yml");   // "stat /srv/tunnel.yml: no such file or directory"
//   for (const tunnelProxy& p : f->proxies) ... servicesByPort(conf).find(p.localPort) ...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velm::conf {
struct Conf;
}  // namespace velm::conf

namespace velm::dashboard {

// The largest tunnel client file read.
inline constexpr size_t kMaxTunnelClientFile = 1 << 20;

struct tunnelProxy {
  std::string name;
  int64_t localPort = 0;
};

struct tunnelClientFile {
  std::string serverAddr = "0.0.0.0";
  int64_t serverPort = 7000;
  std::string token;
  std::vector<tunnelProxy> proxies;
};

// Reads the text of a tunnel client file: the YAML reader's messages, a
// value of the wrong type ("'serverPort' must be a whole number"), or
// "proxy %d has no name" (counted from 1).
[[nodiscard]] common::Result<tunnelClientFile> parseTunnelClientFile(std::string_view text);
// The same from a file, which must exist: the error of its status query or
// read as it is.
[[nodiscard]] common::Result<tunnelClientFile> readTunnelClientFile(const std::string& path);

// Which service listens on each port of the configuration, whether or not
// its server is on (ports as portOf of overview.hpp reads them), as the names that "tunnelServices" takes. A later
// address replaces an earlier one on the same port.
[[nodiscard]] std::map<int64_t, std::string> servicesByPort(const conf::Conf& c);

// A pasted file path: trimmed of white space, then of double quotes at
// either end.
[[nodiscard]] std::string trimPastedPath(std::string_view text);

}  // namespace velm::dashboard
