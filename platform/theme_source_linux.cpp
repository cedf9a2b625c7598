// The desktop portal's appearance settings over the session bus (sd-bus of
// libsystemd).
#include "platform/theme_source.hpp"

#include "platform/sd_bus_handles.hpp"

#include <cstdint>
#include <memory>

namespace velm::platform {

namespace {

using sdbus::BusPtr;
using sdbus::MessagePtr;

// The portal's values of color-scheme.
constexpr uint32_t kPreferLight = 2;

// Settings.Read answers with the value in a variant, and older portals
// wrap that in another variant: unwraps until a uint32 is there.
bool readScheme(sd_bus_message* reply, uint32_t& scheme) {
  for (int depth = 0; depth < 3; depth++) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(reply, &type, &contents) <= 0) return false;
    if (type == SD_BUS_TYPE_UINT32) return sd_bus_message_read(reply, "u", &scheme) > 0;
    if (type != SD_BUS_TYPE_VARIANT || sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, contents) <= 0) {
      return false;
    }
  }
  return false;
}

class portalTheme final : public ThemeSource {
 public:
  bool Light() override {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) return false;
    const BusPtr bus(raw);
    sd_bus_message* call_raw = nullptr;
    int r =
        sd_bus_message_new_method_call(bus.get(), &call_raw, "org.freedesktop.portal.Desktop",
                                       "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "Read");
    const MessagePtr call(call_raw);
    if (r >= 0) r = sd_bus_message_append(call.get(), "ss", "org.freedesktop.appearance", "color-scheme");
    if (r < 0) return false;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply_raw = nullptr;
    const auto usec = static_cast<uint64_t>(std::chrono::microseconds(kThemeTimeout).count());
    r = sd_bus_call(bus.get(), call.get(), usec, &error, &reply_raw);
    const MessagePtr reply(reply_raw);
    sd_bus_error_free(&error);
    uint32_t scheme = 0;
    return r >= 0 && readScheme(reply.get(), scheme) && scheme == kPreferLight;
  }
};

}  // namespace

ThemeSource& DesktopTheme() {
  static portalTheme theme;
  return theme;
}

}  // namespace velm::platform
