/*
 * Produces the factory the core calls to build the dashboard as one of its components. Each build
 * puts an adapter to the core and the dashboard into one object, copies the settings over,
 * initializes the dashboard last and hands the object back as a plain core component. At run time
 * the dashboard calls the adapter, which passes requests on to the core or gives fixed answers for
 * subsystems that are off. The updater is looked up again on every use, so the dashboard keeps no
 * pointer to it between requests.
 */
#include "internal/dashboard/factory.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/appui/appui.hpp"
#include "internal/conf/conf.hpp"
#include "internal/core/core.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/selfupdate/factory.hpp"
#include "internal/selfupdate/selfupdate.hpp"

namespace velm::dashboard {

namespace {

// The core as the dashboard's owner. The subsystems that do not run in this
// program yet (tunnel, sound, NDI, cluster, hosted account) answer as the
// core does while they are off.
class coreParent final : public dashboardParent {
 public:
  // The core is borrowed, not owned: it must outlive this object, and null has to be ruled out
  // beforehand, as the factory does.
  explicit coreParent(core::Core* c) : core_(c) {}

  common::Task<common::Status> APIConfigGlobalPatch(conf::OptionalGlobal patch) override {
    return core_->APIConfigGlobalPatch(std::move(patch));
  }
  // Besides the patch this form hands on a signal and a save step; both are moved, so the core
  // ends up with the caller's reference to the signal.
  common::Task<common::Status> APIConfigGlobalPatchTaken(conf::OptionalGlobal patch,
                                                         std::shared_ptr<common::Signal> taken,
                                                         fileStep save) override {
    return core_->APIConfigGlobalPatch(std::move(patch), std::move(taken), std::move(save));
  }
  common::Task<common::Status> APIConfigPathsAdd(std::string name, conf::OptionalPath entry, fileStep save) override {
    // This call has no signal to hand on, hence the null before the save step; deleting and
    // patching a path do the same.
    return core_->APIConfigPathsAdd(std::move(name), std::move(entry), nullptr, std::move(save));
  }
  common::Task<common::Status> APIConfigPathsDelete(std::string name, fileStep save) override {
    return core_->APIConfigPathsDelete(std::move(name), nullptr, std::move(save));
  }
  common::Task<common::Status> APIConfigPathsPatch(std::string name, conf::OptionalPath patch, fileStep save) override {
    return core_->APIConfigPathsPatch(std::move(name), std::move(patch), nullptr, std::move(save));
  }
  // The shared pointer to const lets a reader work on one unchanging configuration for as long as
  // it holds it.
  std::shared_ptr<const conf::Conf> APIConfigSnapshot() override { return core_->APIConfigSnapshot(); }

  void CaptionsBurnIn(bool ok) override { core_->CaptionsBurnIn(ok); }
  loghub::Hub& ClusterEvents() override { return core_->ClusterEvents(); }
  // Null stands for "no cluster", so callers have to test the pointer before use.
  cluster::Node* ClusterNode() override { return nullptr; }
  common::Task<std::vector<defs::APISRTConn>> DashboardSRTConns() override { return core_->DashboardSRTConns(); }
  TunnelStatus DashboardTunnelStatus() override { return {}; }
  common::Task<std::vector<core::Viewer>> DashboardViewers() override { return core_->DashboardViewers(); }
  void GoLiveSource(std::string path) override { core_->GoLiveSource(std::move(path)); }
  std::optional<conf::VELMSession> VELMSessionSnapshot() override { return std::nullopt; }

  defs::JSON NDIStatus() override {
    defs::JSON s = defs::JSON::object();
    s["enabled"] = false;
    s["supported"] = true;
    s["runtime"] = "";
    // An empty list rather than null, so that a reader can loop over it without a special case.
    s["outputs"] = defs::JSON::array();
    return s;
  }
  common::Task<defs::JSON> NDIDetect(bool /*refresh*/) override { co_return defs::JSON::object(); }
  // Fails, whereas SoundTone below succeeds with the value false; callers see an error only here.
  common::Task<common::Result<defs::JSON>> NDITestSource() override { co_return common::Fail("terminated"); }
  loghub::Hub& NDIEvents() override { return core_->NDIEvents(); }

  bool SoundDeskInCall() override { return false; }
  void SoundSetCallVoices(std::vector<std::string> /*paths*/) override {}
  defs::JSON SoundStatus() override {
    defs::JSON s = defs::JSON::object();
    s["outputs"] = defs::JSON::array();
    return s;
  }
  common::Task<common::Result<bool>> SoundTone(std::string /*device*/) override { co_return false; }

  bool Enabled(logger::Level level) const override { return core_->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override { core_->LogText(level, text); }

 private:
  core::Core* core_;
};

// The program's self-updater as the update controls use it. Holds the
// updater's component, so that a reload that drops it meanwhile leaves the
// request a closed updater (its calls fail) rather than a freed one.
class updaterControl final : public updateControl {
 public:
  // `u` must belong to the component that `owner` holds, and must not be null, since the methods
  // use it unchecked.
  updaterControl(std::shared_ptr<core::Component> owner, selfupdate::Updater* u) : owner_(std::move(owner)), u_(u) {}

  std::string StateJSON() override { return u_->State().JSON(); }
  std::string Latest() override { return u_->State().Latest; }
  // The task comes straight from the updater and takes no share in the owner, so whoever awaits it
  // must keep this control alive until it ends. The same goes for Install.
  common::Task<common::Status> Check() override { return u_->Check(); }
  common::Task<common::Status> Install() override { return u_->Install(); }

 private:
  std::shared_ptr<core::Component> owner_;
  selfupdate::Updater* u_;
};

class component final : public core::Component {
 public:
  explicit component(core::Core* c) : parent(c) {}
  void Close() override { dashboard.Close(); }

  // Declared before the dashboard so that it is destroyed after it: the dashboard holds a pointer
  // to this member.
  coreParent parent;
  Dashboard dashboard;
};

}  // namespace

// Both arguments are captured by value, so the factory can run again on a reload and still report
// the same version and start time.
core::Factory NewDashboardFactory(std::string version, common::LocalTime started) {
  return [version, started](const core::Services& s) -> common::Result<std::unique_ptr<core::Component>> {
    if (s.Core == nullptr || s.LogHub == nullptr) return common::Fail("core is missing");
    const conf::Conf& c = *s.Conf;
    // Allocated before wiring because the dashboard is given the address of `parent`; moving the
    // unique_ptr later does not move the object.
    auto comp = std::make_unique<component>(s.Core);
    Dashboard& d = comp->dashboard;
    d.Runtime = s.Runtime;
    d.Version = version;
    d.Started = started;
    d.Address = c.DashboardAddress;
    d.ShareAddress = c.DashboardShareAddress;
    d.Encryption = c.DashboardEncryption;
    d.ServerKey = c.DashboardServerKey;
    d.ServerCert = c.DashboardServerCert;
    d.Pass = c.DashboardPass;
    d.ReadTimeout = c.ReadTimeout.Nanoseconds();
    d.WriteTimeout = c.WriteTimeout.Nanoseconds();
    d.ConfPath = s.ConfPath;
    d.LogHub = s.LogHub;
    // May be null: the health loop then skips its ticks.
    d.PathManager = s.PathManager;
    d.Parent = &comp->parent;
    d.PublicIPURL = publicIPURLInForce();
    d.AppUI = &appui::Process();
    // The updater of the moment: the core builds and drops it on reloads.
    d.Updater = [core = s.Core]() -> std::shared_ptr<updateControl> {
      auto owner = core->Get(core::Slot::Updater);
      auto* u = selfupdate::UpdaterOf(owner.get());
      // No updater at the moment gives a null control, which the dashboard has to expect.
      if (u == nullptr) return nullptr;
      // Moving the owner hands its reference to the control, so `u` stays valid without a gap.
      return std::make_shared<updaterControl>(std::move(owner), u);
    };
    // Comes after all fields are set. On failure the half-built component is destroyed here and
    // just the error goes back.
    if (auto st = d.Initialize(); !st) return common::Fail(st.error());
    return std::unique_ptr<core::Component>(std::move(comp));
  };
}

}  // namespace velm::dashboard
