// Helper of the MP4 box tests: the record of the first box of some bytes.
#pragma once

#include <memory>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/formats/mp4/box_reader.hpp"

namespace pelkora::mp4::testing {

// The decoded record of the first box of `bytes`, or the reader's error.
inline common::Result<std::unique_ptr<Box>> DecodeBox(const common::Bytes& bytes) {
  BytesReader r(bytes);
  std::unique_ptr<Box> out;
  auto ok = ReadBoxStructure(r, [&](ReadHandle& h) -> common::Status {
    auto b = h.ReadPayload();
    if (!b) return common::Fail(b.error());
    out = std::move(*b);
    return common::Ok();
  });
  if (!ok) return common::Fail(ok.error());
  return out;
}

}  // namespace pelkora::mp4::testing
