#include "common/error.hpp"

#include <optional>

namespace common {

struct Error::Detail {
  std::string message;
  std::optional<Error> cause;
};

Error::Error(std::string message)
    : detail_(std::make_shared<const Detail>(Detail{std::move(message), std::nullopt})) {}

Error::Error(std::string message, Error cause)
    : detail_(std::make_shared<const Detail>(Detail{std::move(message), std::move(cause)})) {}

Error::Error(const ErrorKind& kind, std::string message)
    : kind_(&kind), detail_(std::make_shared<const Detail>(Detail{std::move(message), std::nullopt})) {}

std::string_view Error::Message() const noexcept {
  if (detail_) return detail_->message;
  return kind_ != nullptr ? kind_->message : std::string_view{};
}

const Error* Error::Cause() const noexcept {
  if (detail_ && detail_->cause) return &*detail_->cause;
  return nullptr;
}

bool Error::Is(const ErrorKind& kind) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

}  // namespace common
