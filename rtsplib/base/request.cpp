#include "rtsplib/base/request.hpp"

#include "rtsplib/base/message_writer.hpp"
#include "rtsplib/base/parser.hpp"

namespace rivelka::base {
namespace {

std::string StartLine(const Request& r) { return r.Method + " " + RequestTarget(r.URL) + " RTSP/1.0\r\n"; }

}  // namespace

std::string RequestTarget(const std::optional<URL>& u) {
  if (!u) return "*";
  URL t;
  t.Scheme = u->Scheme;
  t.Host = u->Host;
  t.Path = u->Path;
  t.RawPath = u->RawPath;
  t.RawQuery = u->RawQuery;
  t.ForceQuery = u->ForceQuery;
  return t.String();
}

common::Status Request::Unmarshal(common::BufferedReader& br) {
  RequestParser p;
  if (auto ok = RunParser(br, p); !ok) return ok;
  *this = p.Take();
  return common::Ok();
}

size_t Request::MarshalSize() {
  detail::SetContentLength(Header, Body);
  return StartLine(*this).size() + HeaderMarshalSize(Header) + Body.size();
}

size_t Request::MarshalTo(std::span<uint8_t> buf) {
  detail::SetContentLength(Header, Body);
  return detail::PutMessage(buf, StartLine(*this), Header, Body);
}

common::Bytes Request::Marshal() {
  common::Bytes out(MarshalSize());
  MarshalTo(out);
  return out;
}

std::string Request::String() const {
  Request copy = *this;
  const common::Bytes b = copy.Marshal();
  return std::string(common::AsString(b));
}

}  // namespace rivelka::base
