// The entry of the program: runs the server until it is asked to stop.
//
// Exit codes: 0 after a requested stop (or a one-shot flag that succeeded),
// 1 when start-up or a one-shot flag fails, 2 when a newer version exists,
// 75 to be restarted after an installed update, 80 for a command line the
// parser rejects.
#include <string>
#include <vector>

#include "app/components.hpp"
#include "app/version.hpp"
#include "internal/core/core.hpp"
#include "platform/allocator.hpp"

int main(int argc, char** argv) {
  // Two arenas for the whole pool: the allocation rate is low (packets are
  // shared by every reader), and an arena per thread left each one's free
  // space beside every reader's connection and session.
  velm::platform::LimitAllocatorArenas(2);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  velm::core::Options options;
  options.Version = velm::kVersion;
  options.Factories = velm::app::ComponentFactories();
  auto started = velm::core::Core::New(args, std::move(options));
  if (!started.Instance) return started.ExitCode;
  started.Instance->Wait();
  started.Instance->Close();
  return started.Instance->RestartForUpdate() ? velm::core::kExitRestartForUpdate : velm::core::kExitOK;
}
