/*
 * Turns field lists into QPACK blocks and back through one nghttp3 encoder and one decoder. Encode
 * points the library at the caller's strings and joins the buffers it fills. Decode feeds a whole
 * block to the decoder, copying out one field at a time until the section ends or an error is
 * found. Both codecs live as long as the object, and one mutex serialises their use.
 */
#include "internal/protocols/httpp3/qpack.hpp"

#include <nghttp3/nghttp3.h>

#include <new>

namespace velm::protocols::httpp3 {

QPACK::QPACK() {
  const nghttp3_mem* mem = nghttp3_mem_default();
  // Capacity 0 both ways: the encoder never inserts, the decoder refuses a
  // section that refers to its table.
  if (nghttp3_qpack_encoder_new(&encoder_, 0, mem) != 0 || nghttp3_qpack_decoder_new(&decoder_, 0, 0, mem) != 0) {
    throw std::bad_alloc();
  }
}

QPACK::~QPACK() {
  if (encoder_ != nullptr) nghttp3_qpack_encoder_del(encoder_);
  if (decoder_ != nullptr) nghttp3_qpack_decoder_del(decoder_);
}

common::Bytes QPACK::Encode(std::span<const Field> fields) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const Field& f : fields) {
    // The no-copy flags leave the library pointing into `fields`, so those strings must stay
    // unchanged until the encode call below returns. The const_cast only fits the library's
    // pointer type.
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(f.Name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(f.Value.data())), f.Name.size(),
                             f.Value.size(), NGHTTP3_NV_FLAG_NO_COPY_NAME | NGHTTP3_NV_FLAG_NO_COPY_VALUE});
  }
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_buf pbuf;
  nghttp3_buf rbuf;
  nghttp3_buf ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  common::Bytes out;
  int rv = 0;
  {
    std::lock_guard lock(mu_);
    // The stream id only matters for a dynamic table's references.
    rv = nghttp3_qpack_encoder_encode(encoder_, &pbuf, &rbuf, &ebuf, 0, nva.data(), nva.size());
  }
  if (rv == 0) {
    // The section prefix is built in its own buffer but has to precede the field lines. ebuf would
    // hold encoder stream instructions; with capacity 0 there are none to send, so it is just
    // freed.
    out.assign(pbuf.pos, pbuf.last);
    out.insert(out.end(), rbuf.pos, rbuf.last);
  }
  nghttp3_buf_free(&pbuf, mem);
  nghttp3_buf_free(&rbuf, mem);
  nghttp3_buf_free(&ebuf, mem);
  if (rv != 0) throw std::bad_alloc();  // the library's only failures are allocation ones
  return out;
}

Checked<std::vector<Field>> QPACK::Decode(int64_t stream_id, common::ByteView block, size_t max_section_size) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_stream_context* sctx = nullptr;
  // Holds the parse state of this one section, so abandoning a section midway leaves nothing
  // behind for the next one.
  if (nghttp3_qpack_stream_context_new(&sctx, stream_id, mem) != 0) throw std::bad_alloc();
  std::vector<Field> out;
  size_t section = 0;
  std::optional<ProtocolError> err;
  const uint8_t* p = block.data();
  size_t left = block.size();
  // Held for the whole loop, because a section takes many calls on the shared decoder.
  std::lock_guard lock(mu_);
  while (true) {
    nghttp3_qpack_nv nv;
    uint8_t flags = 0;
    // The last argument says that no more input follows, as the whole block is in hand. Each call
    // stops after at most one field, and its result is the number of bytes consumed, or negative
    // on failure.
    const nghttp3_ssize n = nghttp3_qpack_decoder_read_request(decoder_, sctx, &nv, &flags, p, left, 1);
    if (n < 0) {
      err = ProtocolError{h3error::kQPACKDecompressionFailed, true,
                          std::string("qpack: ") + nghttp3_strerror(static_cast<int>(n))};
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) != 0) {
      const nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
      const nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
      Field f{std::string(reinterpret_cast<const char*>(name.base), name.len),
              std::string(reinterpret_cast<const char*>(value.base), value.len)};
      // The decoder hands over a reference to each buffer. Both are dropped once the strings are
      // copied and before the size check, so leaving the loop there leaks neither.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      section += FieldSize(f);
      // Checked before the field is stored, so `out` never exceeds the cap. ":status" with "200"
      // counts 7 + 3 + 32 = 42: a cap of 42 passes, 41 fails. This ends only the stream, since the
      // decoder itself is still usable.
      if (section > max_section_size) {
        err = ProtocolError{h3error::kExcessiveLoad, false, "field section too large"};
        break;
      }
      out.push_back(std::move(f));
    }
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) != 0) {
      if (left != 0) err = ProtocolError{h3error::kQPACKDecompressionFailed, true, "qpack: bytes after the section"};
      break;
    }
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) != 0) {
      // Never with a table of capacity 0; refused all the same.
      err = ProtocolError{h3error::kQPACKDecompressionFailed, true, "qpack: section refers to the dynamic table"};
      break;
    }
    // No field and no bytes consumed means the input ran out before the section was complete;
    // without this exit the loop would spin forever.
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) == 0 && n == 0) {
      err = ProtocolError{h3error::kQPACKDecompressionFailed, true, "qpack: truncated section"};
      break;
    }
  }
  nghttp3_qpack_stream_context_del(sctx);
  if (err) return tl::unexpected<ProtocolError>(std::move(*err));
  return out;
}

}  // namespace velm::protocols::httpp3
