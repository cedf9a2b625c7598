/*
 * Holds the default patch that does without the taken signal, and turns the tunnel records into
 * JSON for the overview, where TunnelStatus builds its list from the JSON of each proxy.
 */
#include "internal/dashboard/parent.hpp"

#include <nlohmann/json.hpp>

#include "internal/conf/conf.hpp"

namespace velm::dashboard {

common::Task<common::Status> dashboardParent::APIConfigGlobalPatchTaken(conf::OptionalGlobal patch,
                                                                        std::shared_ptr<common::Signal> /*taken*/,
                                                                        fileStep save) {
  auto st = co_await APIConfigGlobalPatch(std::move(patch));
  // A refused patch never reaches the file. An empty save is skipped, and the patch's own answer
  // stands.
  if (st && save) st = save();
  co_return st;
}

defs::JSON TunnelProxyStatus::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["name"] = Name;
  j["type"] = Type;
  j["localPort"] = LocalPort;
  j["remote"] = Remote;
  j["phase"] = Phase;
  j["error"] = Error;
  // Three states: true, false, and null for a service not checked yet.
  j["reachable"] = Reachable ? defs::JSON(*Reachable) : defs::JSON(nullptr);
  j["vpsOnly"] = VPSOnly;
  j["checkedAt"] = defs::TimeJSON(CheckedAt);
  return j;
}

defs::JSON TunnelStatus::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["enabled"] = Enabled;
  j["server"] = Server;
  j["protocol"] = Protocol;
  j["restarts"] = Restarts;
  defs::JSON proxies = defs::JSON::array();
  // Starting from an empty array keeps "proxies" a list when there are none.
  for (const auto& p : Proxies) proxies.push_back(p.MarshalJSON());
  j["proxies"] = std::move(proxies);
  return j;
}

}  // namespace velm::dashboard
