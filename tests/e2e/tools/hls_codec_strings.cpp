// Prints the "CODECS" strings that the HLS library makes for the tracks of a
// progressive MP4 file, one line per track in file order ("-" for a track
// whose codec has no HLS counterpart or no string), so that a test can
// compare them with what ffmpeg's HLS muxer writes and ask a browser whether
// it plays them:
//
//   hls_codec_strings IN.mp4
//   avc1.64000d
//   mp4a.40.2
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <variant>

#include "hlslib/codecparams/codecparams.hpp"
#include "medialib/formats/pmp4/presentation.hpp"

namespace e2e_tools::hls_codec_strings {

namespace {

using namespace pelkora;
namespace hc = sundrel::codecs;

struct ToHLS {
  std::optional<hc::Codec> operator()(const mp4::codecs::AV1& c) const { return hc::AV1{c.SequenceHeader}; }
  std::optional<hc::Codec> operator()(const mp4::codecs::VP9& c) const {
    return hc::VP9{c.Width, c.Height, c.Profile, c.BitDepth, c.ChromaSubsampling, c.ColorRange};
  }
  std::optional<hc::Codec> operator()(const mp4::codecs::H265& c) const { return hc::H265{c.VPS, c.SPS, c.PPS}; }
  std::optional<hc::Codec> operator()(const mp4::codecs::H264& c) const { return hc::H264{c.SPS, c.PPS}; }
  std::optional<hc::Codec> operator()(const mp4::codecs::Opus& c) const { return hc::Opus{c.ChannelCount}; }
  std::optional<hc::Codec> operator()(const mp4::codecs::MPEG4Audio& c) const { return hc::MPEG4Audio{c.Config}; }
  std::optional<hc::Codec> operator()(const mp4::codecs::FLAC& c) const { return hc::FLAC{c.StreamInfo}; }
  template <typename T>
  std::optional<hc::Codec> operator()(const T&) const {
    return std::nullopt;
  }
};

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hls_codec_strings IN.mp4\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const common::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  mp4::BytesReader src(file);
  pmp4::Presentation p;
  if (auto ok = p.Unmarshal(src); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().String().c_str());
    return 1;
  }
  for (const auto& t : p.Tracks) {
    const auto codec = std::visit(ToHLS{}, t.Codec);
    const std::string s = codec ? sundrel::codecparams::Marshal(*codec) : "";
    std::printf("%s\n", s.empty() ? "-" : s.c_str());
  }
  return 0;
}

}  // namespace e2e_tools::hls_codec_strings
