// The recording info box in fMP4 initialisation parts that ffmpeg reads.
//
//   rlxi_init write IN OUT VERSION STREAMID SEGMENT DTS NTP
//     Reads the initialisation part of the fragmented MP4 IN (made by
//     ffmpeg), writes it again to OUT with one "rlxi" box (version VERSION,
//     StreamID as 32 hexadecimal digits, the numbers in decimal) as its user
//     data, followed by IN's fragments unchanged.
//
//   rlxi_init read FILE
//     Reads the initialisation part of FILE and prints its first "rlxi" box
//     as {"streamID":"<hex>","segmentNumber":N,"dts":N,"ntp":N}, {} when it
//     has none, or {"error":"<message>"} when the part does not read.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "internal/recordstore/rlxi.hpp"
#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "medialib/formats/mp4/box_reader.hpp"

namespace e2e_tools::rlxi_init {

namespace {

using namespace pelkora;
using velm::recordstore::Rlxi;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "rlxi_init: %s\n", msg.c_str());
  std::exit(1);
}

common::Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) Die("cannot read " + path);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The offset of the first top-level "moof": where the fragments begin.
int64_t FirstFragment(const common::Bytes& file) {
  int64_t at = -1;
  mp4::BytesReader src(file);
  (void)mp4::ReadBoxStructure(src, [&](mp4::ReadHandle& h) -> common::Status {
    if (h.Depth() == 1 && h.Type() == mp4::BoxType("moof") && at < 0) {
      at = h.Info().Offset;
      return common::Fail("found");
    }
    return common::Ok();
  });
  if (at < 0) Die("no fragment found");
  return at;
}

int Write(const std::string& in, const std::string& out, char** values) {
  const common::Bytes file = ReadFile(in);
  fmp4::Init init;
  mp4::BytesReader src(file);
  if (auto ok = init.Unmarshal(src); !ok) Die("read init: " + ok.error().String());

  auto box = std::make_shared<Rlxi>();
  box->Version = static_cast<uint8_t>(std::atoi(values[0]));
  auto id = common::HexDecode(values[1]);
  if (!id || id->size() != box->StreamID.size()) Die("invalid stream id");
  std::copy(id->begin(), id->end(), box->StreamID.begin());
  box->SegmentNumber = std::strtoull(values[2], nullptr, 10);
  box->DTS = std::strtoll(values[3], nullptr, 10);
  box->NTP = std::strtoll(values[4], nullptr, 10);
  init.UserData = {box};

  seekablebuffer::Buffer buf;
  if (auto ok = init.Marshal(buf); !ok) Die("write init: " + ok.error().String());
  std::ofstream f(out, std::ios::binary);
  f.write(reinterpret_cast<const char*>(buf.Bytes().data()), static_cast<std::streamsize>(buf.Len()));
  const int64_t fragments = FirstFragment(file);
  f.write(reinterpret_cast<const char*>(file.data() + fragments), static_cast<std::streamsize>(file.size() - fragments));
  return f ? 0 : 1;
}

int Read(const std::string& path) {
  velm::recordstore::RegisterBoxes();
  const common::Bytes file = ReadFile(path);
  fmp4::Init init;
  mp4::BytesReader src(file);
  if (auto ok = init.Unmarshal(src); !ok) {
    std::printf("{\"error\":%s}\n", common::Sprintf("%q", ok.error().Message()).c_str());
    return 0;
  }
  for (const auto& box : init.UserData) {
    if (const auto* r = dynamic_cast<const Rlxi*>(box.get())) {
      std::printf("{\"streamID\":\"%s\",\"segmentNumber\":%s,\"dts\":%s,\"ntp\":%s}\n",
                  common::HexEncode(common::ByteView(r->StreamID.data(), r->StreamID.size())).c_str(),
                  std::to_string(r->SegmentNumber).c_str(), std::to_string(r->DTS).c_str(),
                  std::to_string(r->NTP).c_str());
      return 0;
    }
  }
  std::printf("{}\n");
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string usage = "usage: rlxi_init write IN OUT VERSION STREAMID SEGMENT DTS NTP | read FILE";
  if (argc < 2) Die(usage);
  const std::string cmd = argv[1];
  if (cmd == "write" && argc == 9) return Write(argv[2], argv[3], argv + 4);
  if (cmd == "read" && argc == 3) return Read(argv[2]);
  Die(usage);
}

}  // namespace e2e_tools::rlxi_init
