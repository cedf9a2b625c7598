// What the overview and the live-paths page are made of: how clients reach
// each protocol, the protocol servers and their listeners, and the viewers
// grouped as the page lists them. Plain functions of the configuration and
// of the core's viewer list.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_time.hpp"
#include "internal/core/viewer.hpp"
#include "internal/defs/json.hpp"

namespace velm::conf {
struct Conf;
}  // namespace velm::conf

namespace velm::defs {
struct APIPath;
template <typename T>
struct APIList;
}  // namespace velm::defs

namespace velm::dashboard {

// The port of a listen address (":8554", "host:8554", "[::1]:8890"); 0
// when it has no port part or the port is not a decimal number.
[[nodiscard]] int64_t portOf(std::string_view address);

// How a client reaches one protocol.
struct endpoint {
  bool Enabled = false;  // the server is on and its address is not empty
  std::string Scheme;    // the URL scheme a client uses
  int64_t Port = 0;
  std::string Proto;  // "tcp" or "udp"

  // {"enabled","scheme","port","proto"}
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// "rtsp", "rtmp", "hls", "webrtc" and "srt" to their endpoint; with
// "strict" encryption of RTSP or RTMP the encrypted scheme and address.
[[nodiscard]] std::map<std::string, endpoint> endpoints(const conf::Conf& c);

// The nine protocol servers of the overview, in order: {"name", "enabled",
// "listeners"}, each listener "<address> (<transport>)", empty addresses
// left out.
[[nodiscard]] defs::JSON serversJSON(const conf::Conf& c);

// One row of the viewers page: the HLS readers of one path, host and user
// agent fold into one row; any other reader is a row of its own.
struct viewerGroup {
  std::string Path;
  std::string Protocol;
  std::string Host;         // without port and brackets
  common::LocalTime Since;  // the earliest start of the row's readers
  std::string UserAgent;
  uint64_t BytesSent = 0;  // the sum over the row's readers
  int64_t Sessions = 1;

  // {"path","protocol","host","since","userAgent","bytesSent","sessions"}
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// The rows of the viewers, sorted by path and then by start.
[[nodiscard]] std::vector<viewerGroup> groupViewers(const std::vector<core::Viewer>& viewers);

// Writes the live paths' list as defs::fields::AppendJSON does, byte for
// byte, keeping each path's text up to its counters ("inboundBytes" and
// after, which change all the time) for as long as its record's Version
// stays the same (every open dashboard asks the list every 2 s; a path's
// other fields change with its state and its tracks). Any thread.
class pathsText {
 public:
  void Append(std::string& out, const defs::APIList<defs::APIPath>& list);

 private:
  struct kept {
    uint64_t version = 0;
    std::string head;  // from "{" to before the counters' row
    bool any = false;  // head holds a row
    bool seen = false;  // in the list being written
  };
  std::mutex mutex_;
  std::map<std::string, kept, std::less<>> kept_;  // by path name
};

}  // namespace velm::dashboard
