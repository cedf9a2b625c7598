#include "internal/recordcleaner/factory.hpp"

#include <memory>

#include "internal/conf/conf.hpp"
#include "internal/recordcleaner/recordcleaner.hpp"

namespace velm::recordcleaner {

namespace {

// The cleaner as a component of the core, which closes it and hands it new
// path settings from its own thread.
class Component final : public core::Component {
 public:
  explicit Component(common::Runtime& runtime) : cleaner(runtime) {}

  void Close() override { cleaner.Close(); }
  void ReloadPathConfs(const std::shared_ptr<const conf::Conf>& conf) override { cleaner.ReloadPathConfs(conf->Paths); }

  Cleaner cleaner;
};

}  // namespace

core::Factory NewCleanerFactory(KeepMaker keep) {
  return [keep = std::move(keep)](const core::Services& s) -> common::Result<std::unique_ptr<core::Component>> {
    auto comp = std::make_unique<Component>(*s.Runtime);
    comp->cleaner.PathConfs = s.Conf->Paths;
    comp->cleaner.Parent = s.Parent;
    if (keep) comp->cleaner.Keep = keep(s.ConfPath);
    comp->cleaner.Initialize();
    return std::unique_ptr<core::Component>(std::move(comp));
  };
}

}  // namespace velm::recordcleaner
