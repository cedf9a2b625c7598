/*
 * Builds the SRT address of a Go Live program and adds it to the matching source path. ApplyGoLive
 * picks the program by the path's name and leaves the address to GoLiveDest, so other callers get
 * the same text for the same settings.
 */
#include "internal/conf/golive.hpp"

#include <chrono>

#include "common/format.hpp"
#include "common/url.hpp"

namespace velm::conf {

std::string GoLiveDest(const Conf& c, std::string_view golive_path, std::string_view password) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;

  std::string address = c.GoLiveAddress;
  // Without brackets the colons of fd00::1 would run into the port.
  if (address.find(':') != std::string::npos) address = "[" + address + "]";

  const auto buffer = c.GoLiveBuffer.Nanoseconds();
  const bool buffered = buffer > std::chrono::nanoseconds::zero();
  const auto latency = buffered ? buffer : c.GoLiveLatency.Nanoseconds();

  std::string stream_id = "publish:";
  stream_id += golive_path;
  stream_id += ":central:";
  stream_id += password;

  // Keys in sorted order: fc, latency, peeridletimeo, streamid.
  std::string query;
  if (buffered) query += "fc=131072&";
  query += common::Sprintf("latency=%d&", duration_cast<milliseconds>(latency).count());
  if (buffered) {
    query +=
        common::Sprintf("peeridletimeo=%d&", duration_cast<milliseconds>(buffer + std::chrono::seconds(20)).count());
  }
  query += "streamid=" + common::QueryEscape(stream_id);

  return common::Sprintf("srt://%s:%d?%s", address, c.GoLiveSRTPort, query);
}

void ApplyGoLive(Path& p, const Conf& c, std::string_view name) {
  if (!c.GoLive || p.Regexp) return;
  std::string_view golive_path;
  // The test for empty keeps an unset source from matching an empty name. A name set as both
  // sources gets "live/program".
  if (!c.GoLiveSource.empty() && name == c.GoLiveSource) {
    golive_path = "live/program";
  } else if (!c.GoLiveSource4K.empty() && name == c.GoLiveSource4K) {
    golive_path = "live/program4k";
  } else {
    return;
  }
  ForwardDest d;
  d.Dest = GoLiveDest(c, golive_path, c.GoLivePass);
  // Appends without searching the list, so it belongs once in the preparation of a record.
  p.Forward.push_back(std::move(d));
}

}  // namespace velm::conf
