// Reads a baseline JPEG image with the JPEG marker records and writes it
// again from what they read: SOI, DQT (luma table 0, chroma table 1), SOF0,
// DRI and SOS written by the records, the DHT segments copied, then the
// entropy-coded data. Prints what was read:
//
//   type 1 width 320 height 240 tables 1 restart 0
//   table 0 08060607...
//
// On a segment the records refuse, prints the error and exits with 1.
//
//   jpeg_rebuild in.jpg out.jpg
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "medialib/codecs/jpeg/markers.hpp"

namespace e2e_tools::jpeg_rebuild {

namespace {

using namespace pelkora::jpeg;

int Fail(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  return 1;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: jpeg_rebuild in.jpg out.jpg\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const common::ByteView img(data);
  if (img.size() < 2 || img[0] != 0xFF || img[1] != MarkerStartOfImage) return Fail("no SOI");

  std::optional<StartOfFrame1> sof;
  uint8_t table_ids[3] = {};
  DefineQuantizationTable dqt;
  std::optional<DefineRestartInterval> dri;
  common::Bytes huffman;
  common::ByteView scan;
  for (size_t pos = 2; scan.empty();) {
    if (img.size() - pos < 4 || img[pos] != 0xFF) return Fail(common::Sprintf("no segment at %d", pos));
    const uint8_t marker = img[pos + 1];
    const size_t length = (size_t{img[pos + 2]} << 8) | img[pos + 3];
    if (length < 2 || img.size() - pos - 2 < length) return Fail(common::Sprintf("bad segment length at %d", pos));
    const common::ByteView body = img.subspan(pos + 4, length - 2);
    common::Status ok;
    switch (marker) {
      case MarkerStartOfFrame1:
        sof.emplace();
        ok = sof->Unmarshal(body);
        if (ok) {
          for (size_t i = 0; i < 3; ++i) table_ids[i] = body[8 + 3 * i];  // each component's table selector
        }
        break;
      case MarkerDefineQuantizationTable:
        ok = dqt.Unmarshal(body);
        break;
      case MarkerDefineRestartInterval:
        dri.emplace();
        ok = dri->Unmarshal(body);
        break;
      case MarkerDefineHuffmanTable:
        huffman.insert(huffman.end(), img.begin() + static_cast<ptrdiff_t>(pos),
                       img.begin() + static_cast<ptrdiff_t>(pos + 2 + length));
        break;
      case MarkerStartOfScan:
        ok = StartOfScan{}.Unmarshal(body);
        scan = img.subspan(pos + 2 + length);
        break;
      default:
        break;  // APPn, COM
    }
    if (!ok) return Fail(std::string(ok.error().Message()));
    pos += 2 + length;
  }
  if (!sof) return Fail("no SOF0");

  // The image is written as RTP/JPEG rebuilds one: two tables, 0 for luma
  // and 1 for chroma, whatever ids and count the source used.
  std::map<uint8_t, common::ByteView> tables;
  for (const auto& t : dqt.Tables) tables[t.ID] = t.Data;
  if (table_ids[1] != table_ids[2]) return Fail("chroma components use different quantization tables");
  if (!tables.contains(table_ids[0]) || !tables.contains(table_ids[1])) return Fail("quantization table missing");
  if (dri) sof->Type += 64;

  std::printf("type %d width %d height %d tables %zu restart %d\n", sof->Type, sof->Width, sof->Height, tables.size(),
              dri ? dri->Interval : 0);
  for (const auto& [id, table] : tables) std::printf("table %d %s\n", id, common::HexEncode(table).c_str());

  DefineQuantizationTable out_dqt;
  out_dqt.Tables.push_back({.ID = 0, .Precision = 0, .Data = tables[table_ids[0]]});
  out_dqt.Tables.push_back({.ID = 1, .Precision = 0, .Data = tables[table_ids[1]]});
  sof->QuantizationTableCount = 2;

  common::Bytes out = StartOfImage{}.Marshal();
  out = out_dqt.Marshal(std::move(out));
  out = sof->Marshal(std::move(out));
  out.insert(out.end(), huffman.begin(), huffman.end());
  if (dri) out = dri->Marshal(std::move(out));
  out = StartOfScan{}.Marshal(std::move(out));
  out.insert(out.end(), scan.begin(), scan.end());

  std::ofstream f(argv[2], std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return f.good() ? 0 : 1;
}

}  // namespace e2e_tools::jpeg_rebuild
