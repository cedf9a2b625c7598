// The entry of the program (app/entry.hpp tells its roles).
//
// Exit codes: 0 after a requested stop (or a one-shot flag that succeeded),
// 1 when start-up or a one-shot flag fails, 2 when a newer version exists,
// 75 to be restarted after an installed update, 80 for a command line the
// parser rejects.
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "platform/allocator.hpp"

int main(int argc, char** argv) {
  // Two arenas for the whole pool: the allocation rate is low (packets are
  // shared by every reader), and an arena per thread left each one's free
  // space beside every reader's connection and session.
  velm::platform::LimitAllocatorArenas(2);
  return velm::app::Main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
