// Field sections in QPACK (RFC 9204), with no dynamic table either way.
//
// A connection holds one `QPACK`: it encodes the HEADERS of its requests or
// responses and decodes the peer's. With both tables at capacity 0 (this
// side announces 0, and never uses what the peer allows) nothing is sent on
// the encoder and decoder streams and no section ever waits for one; a
// section that refers to a dynamic table is malformed.
//
//   QPACK q;
//   auto block = q.Encode({{":status", "200"}, {"wt-protocol", "\"moqt-19\""}});
//   auto fields = q.Decode(stream_id, payload, kMaxFieldSection);  // QPACK_DECOMPRESSION_FAILED, ...
//
// The only module that includes libnghttp3. Any thread (a lock inside).
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "internal/protocols/httpp3/wire.hpp"

struct nghttp3_qpack_encoder;
struct nghttp3_qpack_decoder;

namespace velm::protocols::httpp3 {

struct Field {
  std::string Name;
  std::string Value;
  friend bool operator==(const Field&, const Field&) = default;
};

// The size of a field in a section's size (RFC 9114 4.2.2).
[[nodiscard]] inline size_t FieldSize(const Field& f) { return f.Name.size() + f.Value.size() + 32; }

class QPACK {
 public:
  QPACK();
  ~QPACK();
  QPACK(const QPACK&) = delete;
  QPACK& operator=(const QPACK&) = delete;

  // The encoded section (prefix and field lines). Names must be lower case.
  [[nodiscard]] common::Bytes Encode(std::span<const Field> fields);
  // The fields of a HEADERS frame's payload. Fails with a connection error
  // QPACK_DECOMPRESSION_FAILED for a malformed section, and a stream error
  // H3_EXCESSIVE_LOAD when the fields exceed `max_section_size`. After a
  // connection error every later section fails too (the connection ends).
  [[nodiscard]] Checked<std::vector<Field>> Decode(int64_t stream_id, common::ByteView block, size_t max_section_size);

 private:
  std::mutex mu_;
  nghttp3_qpack_encoder* encoder_ = nullptr;
  nghttp3_qpack_decoder* decoder_ = nullptr;
};

}  // namespace velm::protocols::httpp3
