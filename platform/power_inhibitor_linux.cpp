// The idle lock of systemd-logind over the system bus (sd-bus of libsystemd).
#include "platform/power_inhibitor.hpp"

#include "platform/sd_bus_handles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/format.hpp"
#include "platform/errno_text.hpp"

namespace velm::platform {

namespace {

using sdbus::BusPtr;
using sdbus::MessagePtr;

// logind answers at once; a bus that does not is given up after this.
constexpr uint64_t kCallTimeoutUsec = 25'000'000;

class logindInhibitor final : public PowerInhibitor {
 public:
  explicit logindInhibitor(std::string who) : who_(std::move(who)) {}
  ~logindInhibitor() override { Release(); }
  logindInhibitor(const logindInhibitor&) = delete;
  logindInhibitor& operator=(const logindInhibitor&) = delete;

  common::Status Hold(std::string_view why) override {
    if (fd_ >= 0) return common::Ok();
    sd_bus* raw = nullptr;
    if (const int r = sd_bus_open_system(&raw); r < 0) {
      return common::Fail(common::Sprintf("unable to reach the system bus: %s", ErrnoText(-r)));
    }
    const BusPtr bus(raw);
    // Inhibit(s what, s who, s why, s mode) -> h fd (logind's Manager).
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* call_raw = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &call_raw, "org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "Inhibit");
    const MessagePtr call(call_raw);
    const std::string reason(why);
    if (r >= 0) r = sd_bus_message_append(call.get(), "ssss", "idle", who_.c_str(), reason.c_str(), "block");
    sd_bus_message* reply_raw = nullptr;
    if (r >= 0) r = sd_bus_call(bus.get(), call.get(), kCallTimeoutUsec, &error, &reply_raw);
    const MessagePtr reply(reply_raw);
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply.get(), "h", &fd);
    if (r < 0) {
      std::string text = error.message != nullptr && *error.message != '\0' ? error.message : ErrnoText(-r);
      sd_bus_error_free(&error);
      return common::Fail(common::Sprintf("unable to keep the computer awake: %s", text));
    }
    sd_bus_error_free(&error);
    // The message owns the descriptor it carries: the lock is a copy of
    // ours, which no child program inherits.
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) return common::Fail(common::Sprintf("unable to keep the computer awake: %s", ErrnoText(errno)));
    return common::Ok();
  }

  void Release() override {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }

  bool Held() const override { return fd_ >= 0; }

 private:
  std::string who_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<PowerInhibitor> NewPowerInhibitor(std::string_view who) {
  return std::make_unique<logindInhibitor>(std::string(who));
}

}  // namespace velm::platform
