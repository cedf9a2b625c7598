#include "platform/browser_opener.hpp"

#include <string>
#include <vector>

#include "platform/detached_process.hpp"
#include "platform/environment.hpp"

namespace velm::platform {

namespace {

class xdgOpener final : public BrowserOpener {
 public:
  common::Status Open(std::string_view address) override {
    std::vector<std::string> env;
    for (const auto& [name, value] : Environment()) env.push_back(name + "=" + value);
    // The address is one argument of its own: no shell sees it.
    auto pid = StartDetached({"xdg-open", std::string(address)}, env);
    if (!pid) return common::Fail(pid.error());
    return common::Ok();
  }
};

}  // namespace

BrowserOpener& DesktopBrowser() {
  static xdgOpener opener;
  return opener;
}

}  // namespace velm::platform
