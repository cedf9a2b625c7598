/*
 * Reads and writes the JPEG header segments that surround baseline, three-component image data.
 * Each Unmarshal takes a segment's body, without the marker and the length field, and refuses
 * layouts the code doesn't handle. Each Marshal appends a complete segment to the buffer it is
 * given and returns that buffer, so a header is built by passing the result of one call to the
 * next. The frame and scan writers must agree on component ids 0, 1 and 2.
 */
#include "medialib/codecs/jpeg/markers.hpp"

#include "common/format.hpp"

namespace pelkora::jpeg {
namespace {

void AppendMarker(common::Bytes& buf, uint8_t marker) { buf.insert(buf.end(), {0xFF, marker}); }

// Big-endian, as JPEG requires; only the low 16 bits of `v` are written. 1080 becomes 04 38.
void AppendUint16(common::Bytes& buf, size_t v) {
  buf.push_back(static_cast<uint8_t>(v >> 8));
  buf.push_back(static_cast<uint8_t>(v));
}

}  // namespace

common::Bytes StartOfImage::Marshal(common::Bytes buf) const {
  AppendMarker(buf, MarkerStartOfImage);
  return buf;
}

// A body may hold several tables back to back. They are added to those already in `Tables`, and
// the ones before a bad table stay there on failure. An empty body succeeds and adds nothing.
common::Status DefineQuantizationTable::Unmarshal(common::ByteView buf) {
  while (!buf.empty()) {
    const uint8_t precision = buf[0] >> 4;
    if (precision != 0) return common::Fail(common::Sprintf("precision %d is not supported", precision));
    // One byte of precision and id, then 64 one-byte coefficients.
    if (buf.size() < 65) return common::Fail("image is too short");
    Tables.push_back(QuantizationTable{
        .ID = static_cast<uint8_t>(buf[0] & 0x0F),
        .Precision = 0,
        .Data = buf.subspan(1, 64),
    });
    buf = buf.subspan(65);
  }
  return common::Ok();
}

common::Bytes DefineQuantizationTable::Marshal(common::Bytes buf) const {
  // The length field counts itself but not the marker: two 64-byte tables give 2 + 2 * 65 = 132.
  size_t length = 2;
  for (const auto& t : Tables) length += 1 + t.Data.size();
  buf.reserve(buf.size() + 2 + length);
  AppendMarker(buf, MarkerDefineQuantizationTable);
  AppendUint16(buf, length);
  for (const auto& t : Tables) {
    buf.push_back(static_cast<uint8_t>((t.Precision << 4) | t.ID));
    buf.insert(buf.end(), t.Data.begin(), t.Data.end());
  }
  return buf;
}

common::Bytes DefineHuffmanTable::Marshal(common::Bytes buf) const {
  buf.reserve(buf.size() + 5 + Codes.size() + Symbols.size());
  AppendMarker(buf, MarkerDefineHuffmanTable);
  AppendUint16(buf, 3 + Codes.size() + Symbols.size());
  // Class in the high four bits, number in the low four: class 1, number 1 gives 0x11, the
  // selector StartOfScan writes for both chroma components.
  buf.push_back(static_cast<uint8_t>(TableClass * 16 + TableNumber));
  buf.insert(buf.end(), Codes.begin(), Codes.end());
  buf.insert(buf.end(), Symbols.begin(), Symbols.end());
  return buf;
}

common::Status DefineRestartInterval::Unmarshal(common::ByteView buf) {
  if (buf.size() != 2) return common::Fail(common::Sprintf("unsupported DRI size of %d", buf.size()));
  Interval = static_cast<uint16_t>((buf[0] << 8) | buf[1]);
  return common::Ok();
}

common::Bytes DefineRestartInterval::Marshal(common::Bytes buf) const {
  AppendMarker(buf, MarkerDefineRestartInterval);
  AppendUint16(buf, 4);
  AppendUint16(buf, Interval);
  return buf;
}

common::Status StartOfFrame1::Unmarshal(common::ByteView buf) {
  // Six bytes of precision, height, width and component count, then three bytes for each of three
  // components.
  if (buf.size() != 15) return common::Fail(common::Sprintf("unsupported SOF size of %d", buf.size()));
  const uint8_t precision = buf[0];
  if (precision != 8) return common::Fail(common::Sprintf("precision %d is not supported", precision));

  // Height comes before width in the segment. Both are already stored if a later check fails.
  Height = (buf[1] << 8) | buf[2];
  Width = (buf[3] << 8) | buf[4];

  const uint8_t components = buf[5];
  if (components != 3) {
    return common::Fail(common::Sprintf("number of components = %d is not supported", components));
  }

  // Each component: id, sampling factors (H << 4 | V), table selector.
  const uint8_t samp0 = buf[7];
  // Luma sampled 2x1 (4:2:2) is type 0, 2x2 (4:2:0) type 1; chroma must be 1x1.
  switch (samp0) {
    case 0x21:
      Type = 0;
      break;
    case 0x22:
      Type = 1;
      break;
    default:
      return common::Fail(common::Sprintf("samp0 %x is not supported", samp0));
  }
  if (buf[10] != 0x11) return common::Fail(common::Sprintf("samp1 %x is not supported", buf[10]));
  if (buf[13] != 0x11) return common::Fail(common::Sprintf("samp2 %x is not supported", buf[13]));
  return common::Ok();
}

common::Bytes StartOfFrame1::Marshal(common::Bytes buf) const {
  // With two tables chroma uses table 1; otherwise all components share table 0.
  const uint8_t chroma_table = QuantizationTableCount == 2 ? 1 : 0;
  buf.reserve(buf.size() + 19);
  AppendMarker(buf, MarkerStartOfFrame1);
  AppendUint16(buf, 17);
  buf.push_back(8);  // sample precision
  AppendUint16(buf, static_cast<size_t>(Height));
  AppendUint16(buf, static_cast<size_t>(Width));
  buf.push_back(3);  // components
  // The modulo makes type 64 write the same sampling as type 0; types 1 and 65 both give 0x22.
  buf.insert(buf.end(), {0, static_cast<uint8_t>(Type % 64 == 0 ? 0x21 : 0x22), 0});
  buf.insert(buf.end(), {1, 0x11, chroma_table});
  buf.insert(buf.end(), {2, 0x11, chroma_table});
  return buf;
}

common::Status StartOfScan::Unmarshal(common::ByteView buf) {
  // Only the size is checked: a count byte, two bytes for each of three components and three
  // closing bytes. Marshal's length of 12 adds the length field itself.
  if (buf.size() != 10) return common::Fail(common::Sprintf("unsupported SOS size of %d", buf.size()));
  return common::Ok();
}

common::Bytes StartOfScan::Marshal(common::Bytes buf) const {
  buf.insert(buf.end(), {
                            0xFF, MarkerStartOfScan,  //
                            0x00, 0x0C,               // length
                            0x03,                     // components
                            0x00, 0x00,               // component 0, DC/AC tables 0/0
                            0x01, 0x11,               // component 1, tables 1/1
                            0x02, 0x11,               // component 2, tables 1/1
                            0x00, 0x3F,               // spectral selection 0 to 63
                            0x00,                     // successive approximation
                        });
  return buf;
}

}  // namespace pelkora::jpeg
