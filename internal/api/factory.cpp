/*
 * Builds the control API as a component of the core. The factory keeps the version and start time;
 * each call wraps the given core and authentication manager in adapters, fills the API's fields
 * from the configuration and services, and initializes it last. The API points at both adapters,
 * which live beside it in the same component, while the adapters point at a core and a manager
 * they do not own.
 */
#include "internal/api/factory.hpp"

#include <memory>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/auth/manager.hpp"
#include "internal/conf/conf.hpp"
#include "internal/core/core.hpp"
#include "internal/core/path_manager.hpp"

namespace velm::api {

namespace {

// The core as the API's owner.
class coreParent final : public apiParent {
 public:
  explicit coreParent(core::Core* c) : core_(c) {}

  // These overrides take their arguments by value and move them on, so the core receives the
  // patch, the name and `taken` without a further copy.
  common::Task<common::Status> APIConfigGlobalPatch(conf::OptionalGlobal patch, Taken taken) override {
    return core_->APIConfigGlobalPatch(std::move(patch), std::move(taken));
  }
  common::Task<common::Status> APIConfigPathDefaultsPatch(conf::OptionalPath patch, Taken taken) override {
    return core_->APIConfigPathDefaultsPatch(std::move(patch), std::move(taken));
  }
  common::Task<common::Status> APIConfigPathsAdd(std::string name, conf::OptionalPath entry, Taken taken) override {
    return core_->APIConfigPathsAdd(std::move(name), std::move(entry), std::move(taken));
  }
  common::Task<common::Status> APIConfigPathsDelete(std::string name, Taken taken) override {
    return core_->APIConfigPathsDelete(std::move(name), std::move(taken));
  }
  common::Task<common::Status> APIConfigPathsPatch(std::string name, conf::OptionalPath patch, Taken taken) override {
    return core_->APIConfigPathsPatch(std::move(name), std::move(patch), std::move(taken));
  }
  common::Task<common::Status> APIConfigPathsReplace(std::string name, conf::OptionalPath entry, Taken taken) override {
    return core_->APIConfigPathsReplace(std::move(name), std::move(entry), std::move(taken));
  }
  // The shared pointer keeps one configuration alive for as long as a handler reads it, even
  // across a suspension.
  std::shared_ptr<const conf::Conf> APIConfigSnapshot() override { return core_->APIConfigSnapshot(); }

  bool Enabled(logger::Level level) const override { return core_->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override { core_->LogText(level, text); }

 private:
  core::Core* core_;
};

class authAdapter final : public apiAuthManager {
 public:
  explicit authAdapter(auth::Manager* m) : m_(m) {}
  common::Task<auth::Result> Authenticate(auth::Request req) override { return m_->Authenticate(std::move(req)); }
  void RefreshJWTJWKS() override { m_->RefreshJWTJWKS(); }

 private:
  auth::Manager* m_;
};

// Member order matters: members are destroyed in reverse, so `api` goes first, while the two
// adapters it points at still exist.
class component final : public core::Component {
 public:
  component(core::Core* c, auth::Manager* m) : parent(c), auth(m) {}
  void Close() override { api.Close(); }

  coreParent parent;
  authAdapter auth;
  API api;
};

// The server of a slot as the API reaches it, or null when the slot is
// empty.
template <typename I>
I* serverOf(const core::Services& s, core::Slot slot, I* (core::Component::*get)()) {
  // An unset Get lookup counts as an empty slot and gives null instead of being called.
  return s.Get ? core::APIFaceOf(s.Get(slot), get) : nullptr;
}

}  // namespace

core::Factory NewAPIFactory(std::string version, common::LocalTime started) {
  return [version, started](const core::Services& s) -> common::Result<std::unique_ptr<core::Component>> {
    // Both are required because the adapters dereference them on every call.
    if (s.Core == nullptr || s.AuthManager == nullptr) return common::Fail("core is missing");
    const conf::Conf& c = *s.Conf;
    // The component lives on the heap, so the addresses of its adapters stored below stay valid
    // when the unique_ptr is moved out at the end.
    auto comp = std::make_unique<component>(s.Core, s.AuthManager);
    API& a = comp->api;
    // Assigns only the ListenerSettings base of the API; its other fields are set one by one
    // below.
    static_cast<protocols::httpp::ListenerSettings&>(a) =
        protocols::httpp::ListenerFromConf(c, s.Runtime, c.APIAddress, c.APIEncryption, c.APIServerKey, c.APIServerCert,
                                           c.APIAllowOrigins, c.APITrustedProxies);
    a.Version = version;
    a.Started = started;
    a.AuthManager = &comp->auth;
    a.PathManager = s.PathManager;
    // The plain and the encrypted server share one accessor, APIRTSP; the slot alone tells them
    // apart. RTMP works the same way.
    a.RTSPServer = serverOf(s, core::Slot::RTSP, &core::Component::APIRTSP);
    a.RTSPSServer = serverOf(s, core::Slot::RTSPS, &core::Component::APIRTSP);
    a.RTMPServer = serverOf(s, core::Slot::RTMP, &core::Component::APIRTMP);
    a.RTMPSServer = serverOf(s, core::Slot::RTMPS, &core::Component::APIRTMP);
    a.HLSServer = serverOf(s, core::Slot::HLS, &core::Component::APIHLS);
    a.WebRTCServer = serverOf(s, core::Slot::WebRTC, &core::Component::APIWebRTC);
    a.SRTServer = serverOf(s, core::Slot::SRT, &core::Component::APISRT);
    a.MoQServer = serverOf(s, core::Slot::MoQ, &core::Component::APIMoQ);
    a.Parent = &comp->parent;
    // Must follow the assignments above, since it starts from the filled fields. On failure `comp`
    // is destroyed on return and the error becomes the factory's result.
    if (auto st = a.Initialize(); !st) return common::Fail(st.error());
    return std::unique_ptr<core::Component>(std::move(comp));
  };
}

}  // namespace velm::api
