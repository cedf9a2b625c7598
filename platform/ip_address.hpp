// Numeric IP addresses as the operating system reads them.
#pragma once

#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace velm::platform {

// The 4 bytes of a dotted IPv4 address (a text with "." and no ":") or the
// 16 bytes of an IPv6 address; empty when the text is neither.
[[nodiscard]] common::Bytes ParseIPAddress(std::string_view text);

// The text of a 4- or 16-byte address (IPv6 in its shortest form); empty
// for another size.
[[nodiscard]] std::string FormatIPAddress(common::ByteView ip);

}  // namespace velm::platform
