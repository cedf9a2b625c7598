#include "internal/dashboard/tail_buffer.hpp"

namespace velm::dashboard {

size_t tailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mutex_);
  if (data.size() >= max_) {
    buf_.assign(data.substr(data.size() - max_));
  } else {
    buf_.append(data);
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  }
  return data.size();
}

std::string tailBuffer::String() const {
  std::lock_guard lock(mutex_);
  return buf_;
}

}  // namespace velm::dashboard
