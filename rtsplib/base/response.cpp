#include "rtsplib/base/response.hpp"

#include "common/format.hpp"
#include "rtsplib/base/message_writer.hpp"
#include "rtsplib/base/parser.hpp"

namespace rivelka::base {
namespace {

std::string StartLine(const Response& r) {
  std::string_view phrase = r.StatusMessage;
  if (phrase.empty()) {
    const auto& table = StatusMessages();
    if (auto it = table.find(r.StatusCode); it != table.end()) phrase = it->second;
  }
  return common::Sprintf("RTSP/1.0 %d %s\r\n", r.StatusCode, phrase);
}

}  // namespace

common::Status Response::Unmarshal(common::BufferedReader& br) {
  ResponseParser p;
  if (auto ok = RunParser(br, p); !ok) return ok;
  *this = p.Take();
  return common::Ok();
}

size_t Response::MarshalSize() {
  detail::SetContentLength(Header, Body);
  return StartLine(*this).size() + HeaderMarshalSize(Header) + Body.size();
}

size_t Response::MarshalTo(std::span<uint8_t> buf) {
  detail::SetContentLength(Header, Body);
  return detail::PutMessage(buf, StartLine(*this), Header, Body);
}

common::Bytes Response::Marshal() {
  common::Bytes out(MarshalSize());
  MarshalTo(out);
  return out;
}

std::string Response::String() const {
  Response copy = *this;
  const common::Bytes b = copy.Marshal();
  return std::string(common::AsString(b));
}

}  // namespace rivelka::base
