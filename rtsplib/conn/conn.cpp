#include "rtsplib/conn/conn.hpp"

namespace rivelka::conn {
namespace detail {

bool IsRequestStart(uint8_t a, uint8_t b) {
  switch (a) {
    case 'A':
      return b == 'N';
    case 'D':
      return b == 'E';
    case 'G':
      return b == 'E';
    case 'O':
      return b == 'P';
    case 'P':
      return b == 'A' || b == 'L';
    case 'R':
      return b == 'E';
    case 'S':
      return b == 'E';
    case 'T':
      return b == 'E';
    default:
      return false;
  }
}

}  // namespace detail

common::Result<Message> Conn::Read() {
  while (true) {
    auto peek = br_.Peek(2);
    if (!peek) return common::Fail(peek.error());
    const uint8_t a = (*peek)[0];
    const uint8_t b = (*peek)[1];
    if (a == base::InterleavedFrameMagicByte) {
      auto fr = ReadInterleavedFrame();
      if (!fr) return common::Fail(fr.error());
      return Message(*fr);
    }
    if (a == 'R' && b == 'T') {
      auto res = ReadResponse();
      if (!res) return common::Fail(res.error());
      return Message(std::move(*res));
    }
    if (detail::IsRequestStart(a, b)) {
      auto req = ReadRequest();
      if (!req) return common::Fail(req.error());
      return Message(std::move(*req));
    }
    br_.Discard(1);
  }
}

common::Result<base::Request> Conn::ReadRequest() {
  base::RequestParser p;
  if (auto ok = base::RunParser(br_, p); !ok) return common::Fail(ok.error());
  return p.Take();
}

common::Result<base::Response> Conn::ReadResponse() {
  base::ResponseParser p;
  if (auto ok = base::RunParser(br_, p); !ok) return common::Fail(ok.error());
  return p.Take();
}

common::Result<base::InterleavedFrame*> Conn::ReadInterleavedFrame() {
  fr_.Reset();
  if (auto ok = base::RunParser(br_, fr_); !ok) return common::Fail(ok.error());
  return &fr_.Frame();
}

common::Status Conn::WriteRequest(base::Request& req) { return w_.Write(req.Marshal()); }

common::Status Conn::WriteResponse(base::Response& res) { return w_.Write(res.Marshal()); }

common::Status Conn::WriteInterleavedFrame(const base::InterleavedFrame& fr, std::span<uint8_t> scratch) {
  if (scratch.size() < fr.MarshalSize()) return common::Fail("scratch buffer too small");
  const size_t n = fr.MarshalTo(scratch);
  return w_.Write(scratch.first(n));
}

}  // namespace rivelka::conn
