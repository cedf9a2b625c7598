/*
 * Wraps the self-updater in a core component and builds it from the core's services. The factory
 * decodes the build's key, finds the running program, fills in the updater's fields and starts it.
 * Later configurations arrive through ReloadConf, which passes on just the schedule. UpdaterOf
 * goes the other way, from a component back to the updater inside it.
 */
#include "internal/selfupdate/factory.hpp"

#include <memory>
#include <utility>

#include "common/encoding.hpp"
#include "internal/conf/build_constants.hpp"
#include "internal/conf/conf.hpp"
#include "internal/selfupdate/selfupdate.hpp"
#include "platform/file.hpp"

namespace velm::selfupdate {

namespace {

class UpdaterComponent final : public core::Component {
 public:
  explicit UpdaterComponent(common::Runtime& runtime) : updater(runtime) {}
  void Close() override { updater.Close(); }
  void ReloadConf(const std::shared_ptr<const conf::Conf>& conf) override {
    updater.SetInterval(IntervalOf(conf->UpdateSchedule));
  }

  Updater updater;
};

}  // namespace

std::chrono::nanoseconds IntervalOf(std::string_view schedule) {
  using namespace std::chrono_literals;
  if (schedule == "often") return 10min;
  if (schedule == "manual") return 0s;
  return 24h;
}

Updater* UpdaterOf(core::Component* component) {
  auto* c = dynamic_cast<UpdaterComponent*>(component);
  return c != nullptr ? &c->updater : nullptr;
}

core::Factory NewUpdaterFactory(std::string version) {
  return [version = std::move(version)](const core::Services& s) -> common::Result<std::unique_ptr<core::Component>> {
    auto key = common::Base64Decode(conf::UpdatePublicKey());
    // A key that does not decode to 32 bytes gives a null component, not an error. The size test
    // also bounds the unchecked copy into u.PublicKey below.
    if (!key || key->size() != PublicKey().size()) return std::unique_ptr<core::Component>();
    auto exe = platform::Executable();
    if (!exe) return common::Fail(exe.error());
    auto c = std::make_unique<UpdaterComponent>(*s.Runtime);
    Updater& u = c->updater;
    u.URL = s.Conf->UpdateURL;
    u.Current = version;
    u.Exe = *exe;
    std::copy(key->begin(), key->end(), u.PublicKey.begin());
    logger::Writer* parent = s.Parent;
    u.Log = [parent](std::string_view line) {
      if (parent != nullptr && parent->Enabled(logger::Level::Info)) {
        parent->LogText(logger::Level::Info, "[update] " + std::string(line));
      }
    };
    u.Restart = s.RestartForUpdate;
    u.Interval = IntervalOf(s.Conf->UpdateSchedule);
    // Starts the loop, whose checks read the fields above without a lock, so they are set first.
    u.Initialize();
    return std::unique_ptr<core::Component>(std::move(c));
  };
}

}  // namespace velm::selfupdate
