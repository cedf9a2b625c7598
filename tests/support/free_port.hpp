// Loopback ports for tests that must name a port before the code under test
// binds it.
//
//   l.Address = "127.0.0.1:" + std::to_string(testsupport::FreePort(SOCK_DGRAM));
#pragma once

namespace testsupport {

// A loopback port that is free right now for sockets of `type` (SOCK_DGRAM
// or SOCK_STREAM) and that no other test gets while this process lives: the
// port is locked in a folder that every test process of the machine shares
// (the end-to-end tests' free_port takes part too), and is taken from outside
// the kernel's range of ports for sockets bound to port 0. Fails the calling
// test (and returns 0) when there is none.
int FreePort(int type);

}  // namespace testsupport
