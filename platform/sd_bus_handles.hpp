// Owners of sd-bus handles (libsystemd), for the sources of platform/ that
// speak to the desktop's services over D-Bus.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace velm::platform::sdbus {

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

}  // namespace velm::platform::sdbus
