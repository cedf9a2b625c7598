// Keeping the computer awake while the server has work to do: a lock that,
// while held, keeps the system from going idle (the screen saver and the
// sleep that follows idleness).
//
//   auto power = platform::NewPowerInhibitor("VELM Live");
//   if (auto st = power->Hold("streams are online"); !st) ...   // no lock: the computer may sleep
//   power->Release();
//
// On Linux the lock is an "idle" block lock of systemd-logind, taken over
// the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the system's) and held as
// the file descriptor logind hands out: closing it releases the lock, and
// so does the end of the process.
#pragma once

#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace velm::platform {

class PowerInhibitor {
 public:
  virtual ~PowerInhibitor() = default;
  // Takes the lock with `why` as its reason; nothing when it is held.
  // Fails with "unable to reach the system bus: %s" or "unable to keep the
  // computer awake: %s" (logind's message).
  virtual common::Status Hold(std::string_view why) = 0;
  // Gives the lock back; nothing when it is not held.
  virtual void Release() = 0;
  [[nodiscard]] virtual bool Held() const = 0;
};

// Locks taken in the name of `who` (the program's name); the object
// releases its lock when it goes. Not safe for concurrent use.
[[nodiscard]] std::unique_ptr<PowerInhibitor> NewPowerInhibitor(std::string_view who);

}  // namespace velm::platform
