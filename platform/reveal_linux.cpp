// The file manager over the session bus (sd-bus of libsystemd).
#include "platform/reveal.hpp"

#include "platform/sd_bus_handles.hpp"

#include <memory>

#include "common/format.hpp"
#include "platform/errno_text.hpp"

namespace velm::platform {

namespace {

using sdbus::BusPtr;
using sdbus::MessagePtr;

// The bus's own message of a failed call, else the system's text.
std::string callError(const sd_bus_error& e, int r) {
  // The most telling text first. The last resort negates r because sd-bus returns errors as
  // negative errno values.
  if (e.message != nullptr && *e.message != '\0') return e.message;
  if (e.name != nullptr && *e.name != '\0') return e.name;
  return ErrnoText(-r);
}

}  // namespace

std::string FileURI(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : absolute_path) {
    // A plain char may be signed; the byte C3 would then be negative and c >> 4 would index before
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      // High half first: "ü" in UTF-8 is the bytes C3 BC and becomes %C3%BC.
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

common::Status RevealFile(const std::string& absolute_path) {
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_user(&raw); r < 0) {
    return common::Fail(common::Sprintf("unable to reach the session bus: %s", ErrnoText(-r)));
  }
  // Declared before both messages, so it is destroyed last, after they have dropped their
  // references.
  const BusPtr bus(raw);
  sd_bus_message* call_raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &call_raw, "org.freedesktop.FileManager1",
                                         "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems");
  // Owned before r is checked; if the creation failed, the pointer is still null and nothing is
  // released. A failure here skips the append and is reported by the one check below.
  const MessagePtr call(call_raw);
  const std::string uri = FileURI(absolute_path);
  // ShowItems(as uris, s startup_id): the one file, no startup id.
  if (r >= 0) r = sd_bus_message_append(call.get(), "ass", 1, uri.c_str(), "");
  if (r < 0) return common::Fail(common::Sprintf("unable to show the file: %s", ErrnoText(-r)));
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  sd_bus_message* reply_raw = nullptr;
  // sd_bus_call counts in microseconds, so 5 s is passed as 5000000.
  const uint64_t usec = std::chrono::duration_cast<std::chrono::microseconds>(kRevealTimeout).count();
  r = sd_bus_call(bus.get(), call.get(), usec, &error, &reply_raw);
  const MessagePtr reply(reply_raw);
  if (r < 0) {
    // The text is built before the error is freed, since callError reads strings that the error
    // owns.
    auto st = common::Fail(common::Sprintf("unable to show the file: %s", callError(error, r)));
    sd_bus_error_free(&error);
    return st;
  }
  sd_bus_error_free(&error);
  return common::Ok();
}

}  // namespace velm::platform
