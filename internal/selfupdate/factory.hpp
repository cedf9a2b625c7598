// How the core builds the self-updater (its "updater" slot), and how its
// users (the dashboard's update page, the cluster) reach the updater of the
// component the core holds.
//
//   f[core::Slot::Updater] = selfupdate::NewUpdaterFactory(kVersion);
//   ...
//   if (auto* u = selfupdate::UpdaterOf(core.Get(core::Slot::Updater).get())) co_await u->Check();
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/core/components.hpp"

namespace velm::selfupdate {

class Updater;

// The updater's factory: none (an empty slot) when the build carries no
// valid update key (44 Base64 characters of an Ed25519 public key). The
// core builds the slot only when "updateCheck" is on and the version is not
// "v0.0.0", and hands it every new configuration (the schedule).
[[nodiscard]] core::Factory NewUpdaterFactory(std::string version);

// The time between automatic checks of an "updateSchedule": 10 minutes for
// "often", none for "manual", a day for any other value.
[[nodiscard]] std::chrono::nanoseconds IntervalOf(std::string_view schedule);

// The updater of the slot's component; none for another component or none.
[[nodiscard]] Updater* UpdaterOf(core::Component* component);

}  // namespace velm::selfupdate
