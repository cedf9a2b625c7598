// Inside the stream: whether decoding can start at a unit, by its payload's
// kind (see UnitInfo::RandomAccess).
#pragma once

#include <vector>

#include "common/bytes.hpp"
#include "internal/unit/unit.hpp"

namespace velm::stream {

// Whether decoding can start at a unit with this payload (false for none).
// `views` is room the call may use (the views of a list payload).
[[nodiscard]] bool RandomAccess(const unit::Payload& payload, std::vector<common::ByteView>& views);

}  // namespace velm::stream
