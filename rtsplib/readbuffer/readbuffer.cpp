/*
 * Hands the descriptor and size straight to the platform layer's receive-buffer setter.
 */
#include "rtsplib/readbuffer/readbuffer.hpp"

#include "platform/socket_options.hpp"

namespace rivelka::readbuffer {

common::Status SetReadBufferRaw(int fd, int size) { return velm::platform::SetReceiveBuffer(fd, size); }

}  // namespace rivelka::readbuffer
