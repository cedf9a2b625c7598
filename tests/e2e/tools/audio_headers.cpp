// Reads an audio elementary stream that ffmpeg wrote, walks its frames with
// the codec header readers and prints what they found, one "key=value" per
// line: sample_rate, channels, frames and durations (samples per frame or
// packet, comma-separated), plus codec-specific keys. ADTS and LOAS streams
// are also rebuilt from the parsed records and written out, so that ffmpeg
// can decode them again; G.711 bytes are expanded to big-endian 16-bit PCM.
//
//   audio_headers adts|loas IN OUT
//   audio_headers ac3|eac3|mpa|flac|opus IN
//   audio_headers mulaw|alaw IN OUT
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "medialib/codecs/ac3/sync_info.hpp"
#include "medialib/codecs/eac3/sync_info.hpp"
#include "medialib/codecs/flac/stream_info.hpp"
#include "medialib/codecs/g711/g711.hpp"
#include "medialib/codecs/mpeg1audio/frame_header.hpp"
#include "medialib/codecs/mpeg4audio/adts.hpp"
#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"
#include "medialib/codecs/mpeg4audio/audio_sync_stream.hpp"
#include "medialib/codecs/opus/id_header.hpp"
#include "medialib/codecs/opus/packet_duration.hpp"

namespace e2e_tools::audio_headers {

namespace {

using common::Bytes;
using common::ByteView;

// Collects what a reader found and prints it once the whole input has parsed, so a parse error
// leaves standard output empty. The frame count is the number of durations, and `extra` holds
// finished "key=value" lines.
struct Report {
  int sample_rate = 0;
  int channels = 0;
  std::vector<int64_t> durations;
  std::vector<std::string> extra;

  void Print() const {
    std::printf("sample_rate=%d\nchannels=%d\nframes=%zu\n", sample_rate, channels, durations.size());
    std::string list;
    for (size_t i = 0; i < durations.size(); ++i) list += (i ? "," : "") + std::to_string(durations[i]);
    std::printf("durations=%s\n", list.c_str());
    for (const auto& e : extra) std::printf("%s\n", e.c_str());
  }
};

// Returns the exit status 1, so a reader can report and leave in one statement.
int Fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

// A file that cannot be opened gives an empty result, which Main reports as empty input.
Bytes ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// If the file cannot be opened, the write does nothing and the result is false; callers turn that
// into exit status 1.
bool WriteFile(const char* path, ByteView data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return out.good();
}

int ADTS(const Bytes& data, const char* out_path) {
  pelkora::mpeg4audio::ADTSPackets pkts;
  if (auto ok = pkts.Unmarshal(data); !ok) return Fail(common::Sprintf("adts: %v", ok.error()));
  Report r;
  r.sample_rate = pkts.at(0).SampleRate;
  r.channels = pkts.at(0).ChannelCount;
  for (const auto& p : pkts) {
    // The report has one sample rate and one channel count, so a stream that changes either is
    // refused rather than described by its first packet.
    if (p.SampleRate != r.sample_rate || p.ChannelCount != r.channels) return Fail("adts: configuration changes");
    // An AAC frame in ADTS stands for 1024 samples per channel.
    r.durations.push_back(1024);
  }
  auto out = pkts.Marshal();
  if (!out) return Fail(common::Sprintf("adts marshal: %v", out.error()));
  // A difference is reported, not treated as an error: the rebuilt stream is written either way.
  r.extra.push_back(common::Sprintf("identical=%d", *out == data ? 1 : 0));
  r.Print();
  return WriteFile(out_path, *out) ? 0 : 1;
}

int LOAS(const Bytes& data, const char* out_path) {
  using namespace pelkora::mpeg4audio;
  AudioSyncStream in;
  if (auto ok = in.Unmarshal(data); !ok) return Fail(common::Sprintf("loas: %v", ok.error()));

  Report r;
  // The last mux configuration seen. An element may say "same as before" and carry none, so it can
  // be parsed only with the configuration of an earlier element.
  std::shared_ptr<const StreamMuxConfig> known;
  std::vector<Bytes> rebuilt;
  size_t in_band = 0;
  for (ByteView raw : in.AudioMuxElements) {
    AudioMuxElement el;
    el.MuxConfigPresent = true;
    el.StreamMuxConfig = known;
    // One element is rebuilt per pass, so the size of `rebuilt` is the index of the current
    // element.
    if (auto ok = el.Unmarshal(raw); !ok) return Fail(common::Sprintf("element %d: %v", rebuilt.size(), ok.error()));
    if (!el.UseSameStreamMux) ++in_band;
    // Holds for elements of both kinds: the configuration just read, or the earlier one handed in
    // above. With a configuration in the first of three elements only, `in_band` ends at 1.
    known = el.StreamMuxConfig;
    const AudioSpecificConfig& asc = *known->Programs.at(0).Layers.at(0).AudioSpecificConfig;
    r.sample_rate = asc.SampleRate;
    r.channels = asc.ChannelCount;
    // The field stores the number of subframes minus one. 0 with the flag clear gives 1 * 1024
    // samples; 1 with the flag set gives 2 * 960 = 1920.
    r.durations.push_back(static_cast<int64_t>(known->NumSubFrames + 1) * (asc.FrameLengthFlag ? 960 : 1024));

    // Written again from the parsed record alone.
    AudioMuxElement out;
    out.MuxConfigPresent = true;
    // Keeping the flag puts configurations back in the same elements as in the input, without
    // which the output could not be identical.
    out.UseSameStreamMux = el.UseSameStreamMux;
    out.StreamMuxConfig = known;
    out.Payloads = el.Payloads;
    auto bytes = out.Marshal();
    if (!bytes) return Fail(common::Sprintf("element marshal: %v", bytes.error()));
    rebuilt.push_back(std::move(*bytes));
  }
  AudioSyncStream out;
  for (const auto& b : rebuilt) out.AudioMuxElements.emplace_back(b);
  auto bytes = out.Marshal();
  if (!bytes) return Fail(common::Sprintf("loas marshal: %v", bytes.error()));
  r.extra.push_back(common::Sprintf("in_band_configs=%d", in_band));
  r.extra.push_back(common::Sprintf("identical=%d", *bytes == data ? 1 : 0));
  r.Print();
  return WriteFile(out_path, *bytes) ? 0 : 1;
}

// Each frame must start exactly where the one before it ended; there is no search for the next
// sync word, so stray bytes between frames end in an error with their offset.
int AC3(const Bytes& data) {
  Report r;
  for (size_t off = 0; off < data.size();) {
    const ByteView frame = ByteView(data).subspan(off);
    pelkora::ac3::SyncInfo si;
    if (auto ok = si.Unmarshal(frame); !ok) return Fail(common::Sprintf("ac3 at %d: %v", off, ok.error()));
    pelkora::ac3::BSI bsi;
    // The first 5 bytes are the sync word (2), the first CRC (2) and the byte with sample rate and
    // frame size codes; the bit stream information follows.
    if (auto ok = bsi.Unmarshal(frame.subspan(5)); !ok) return Fail(common::Sprintf("ac3 bsi: %v", ok.error()));
    r.sample_rate = si.SampleRate();
    r.channels = bsi.ChannelCount();
    r.durations.push_back(1536);  // 6 blocks of 256 samples
    off += static_cast<size_t>(si.FrameSize());
  }
  r.Print();
  return 0;
}

int EAC3(const Bytes& data) {
  // Indexed by the 2-bit block count code. Each block has 256 samples, so code 3 gives 6 * 256 =
  // 1536 and code 0 gives 256.
  static constexpr int kBlocks[4] = {1, 2, 3, 6};
  Report r;
  for (size_t off = 0; off < data.size();) {
    pelkora::eac3::SyncInfo si;
    if (auto ok = si.Unmarshal(ByteView(data).subspan(off)); !ok) {
      return Fail(common::Sprintf("eac3 at %d: %v", off, ok.error()));
    }
    if (si.Strmtyp != 1) {  // a dependent substream belongs to the frame before it
      r.sample_rate = si.SampleRate();
      r.channels = si.ChannelCount();
      r.durations.push_back(256 * kBlocks[si.Numblkscod]);
    }
    // The field is the frame size in 16-bit words minus one: 767 means 2 * 768 = 1536 bytes.
    // Dependent substreams are stepped over here too, though they add no duration.
    off += 2 * (size_t{si.Frmsiz} + 1);
  }
  r.Print();
  return 0;
}

int MPA(const Bytes& data) {
  Report r;
  int layer = 0;
  for (size_t off = 0; off < data.size();) {
    pelkora::mpeg1audio::FrameHeader h;
    if (auto ok = h.Unmarshal(ByteView(data).subspan(off)); !ok) {
      return Fail(common::Sprintf("mpeg audio at %d: %v", off, ok.error()));
    }
    r.sample_rate = h.SampleRate;
    // The remaining modes (stereo, joint stereo and dual channel) carry two channels.
    r.channels = h.ChannelMode == pelkora::mpeg1audio::ChannelMode::SingleChannel ? 1 : 2;
    // Depends on version and layer: a Layer III frame has 1152 samples in MPEG-1 but 576 in
    // MPEG-2.
    r.durations.push_back(h.SampleCount());
    layer = h.Layer;
    off += static_cast<size_t>(h.FrameLen());
  }
  r.extra.push_back(common::Sprintf("layer=%d", layer));
  r.Print();
  return 0;
}

// Reads stream information alone and walks no audio frames, so the report shows frames=0 and an
// empty duration list. The size test comes first and keeps the later reads in range: 8 + 34 = 42
// bytes are needed. The mask 0x7F drops the "last block" flag, so 0x00 and 0x80 both pass as type
// 0.
int FLAC(const Bytes& data) {
  // "fLaC", then the first metadata block: STREAMINFO (type 0), 34 bytes.
  if (data.size() < 8 + pelkora::flac::StreamInfoSize || common::AsString(ByteView(data).first(4)) != "fLaC" ||
      (data[4] & 0x7F) != 0) {
    return Fail("flac: no STREAMINFO");
  }
  // Skips the 4-byte marker and the 4-byte block header, which is a type byte and a 24-bit length.
  const ByteView body = ByteView(data).subspan(8, pelkora::flac::StreamInfoSize);
  pelkora::flac::StreamInfo si;
  if (auto ok = si.Unmarshal(body); !ok) return Fail(common::Sprintf("flac: %v", ok.error()));
  auto back = si.Marshal();
  if (!back) return Fail(common::Sprintf("flac marshal: %v", back.error()));
  Report r;
  r.sample_rate = static_cast<int>(si.SampleRate);
  r.channels = si.ChannelCount;
  r.extra.push_back(common::Sprintf("bit_depth=%d", si.BitDepth));
  r.extra.push_back(common::Sprintf("total_samples=%d", si.TotalSamples));
  r.extra.push_back(common::Sprintf("min_block_size=%d", si.MinBlockSize));
  r.extra.push_back(common::Sprintf("max_block_size=%d", si.MaxBlockSize));
  r.extra.push_back(common::Sprintf("identical=%d", Bytes(body.begin(), body.end()) == *back ? 1 : 0));
  r.Print();
  return 0;
}

// The packets of a single Ogg logical stream (RFC 3533).
bool OggPackets(const Bytes& data, std::vector<Bytes>& packets) {
  // Lives outside the page loop because a packet may continue on the next page. Bytes of a packet
  // that never ends are not returned.
  Bytes partial;
  size_t off = 0;
  while (off < data.size()) {
    // The fixed part of a page header is 27 bytes, and its last byte, at offset 26, is the number
    // of segments. The size is tested before anything is read.
    if (data.size() - off < 27 || common::AsString(ByteView(data).subspan(off, 4)) != "OggS") return false;
    const size_t segments = data[off + 26];
    if (data.size() - off < 27 + segments) return false;
    const uint8_t* lacing = data.data() + off + 27;
    size_t pos = off + 27 + segments;
    for (size_t i = 0; i < segments; ++i) {
      // `pos` never exceeds the data size, thanks to this test and the one on the segment table,
      // so the subtraction cannot wrap.
      if (data.size() - pos < lacing[i]) return false;
      partial.insert(partial.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                     data.begin() + static_cast<std::ptrdiff_t>(pos + lacing[i]));
      pos += lacing[i];
      // A segment shorter than 255 bytes ends a packet. A 600-byte packet has segments 255, 255
      // and 90; a 255-byte one has 255 and 0, where the 0 adds no bytes but marks the end. The
      // clear puts the moved-from buffer back into a known state.
      if (lacing[i] < 255) packets.push_back(std::move(partial)), partial.clear();
    }
    off = pos;
  }
  return true;
}

int Opus(const Bytes& data) {
  std::vector<Bytes> packets;
  // The first two packets are the identification and comment headers, so audio starts at index 2.
  // A stream with just these two is accepted and reports frames=0.
  if (!OggPackets(data, packets) || packets.size() < 2) return Fail("opus: bad Ogg stream");
  pelkora::opus::IDHeader h;
  if (auto ok = h.Unmarshal(packets[0]); !ok) return Fail(common::Sprintf("opus head: %v", ok.error()));
  Report r;
  // Opus timing runs at 48 kHz whatever the source rate was, so a 20 ms packet counts 960 samples.
  // The rate named in the header is printed separately as input_sample_rate.
  r.sample_rate = 48000;
  r.channels = h.ChannelCount;
  for (size_t i = 2; i < packets.size(); ++i) r.durations.push_back(pelkora::opus::PacketDuration2(packets[i]));
  r.extra.push_back(common::Sprintf("pre_skip=%d", h.PreSkip));
  r.extra.push_back(common::Sprintf("input_sample_rate=%d", h.InputSampleRate));
  r.extra.push_back(common::Sprintf("output_gain=%d", h.OutputGain));
  r.extra.push_back(common::Sprintf("identical=%d", h.Marshal() == packets[0] ? 1 : 0));
  r.Print();
  return 0;
}

// `Law` expands each input byte to a 16-bit sample and is itself passed on as the bytes to write,
// so the output is twice as long as the input. No report is printed.
template <typename Law>
int G711(const Bytes& data, const char* out_path) {
  Law pcm;
  pcm.Unmarshal(data);
  return WriteFile(out_path, pcm) ? 0 : 1;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 3) return Fail("usage: audio_headers KIND IN [OUT]");
  const std::string kind = argv[1];
  const Bytes data = ReadFile(argv[2]);
  // Stops here for unreadable files too. Without it the frame loops would not run and an empty
  // report would look like success.
  if (data.empty()) return Fail("empty input");
  // A kind that needs OUT but lacks it matches none of the tests below and ends at the usage
  // message, as an unknown kind does.
  const bool has_out = argc >= 4;
  if (kind == "adts" && has_out) return ADTS(data, argv[3]);
  if (kind == "loas" && has_out) return LOAS(data, argv[3]);
  if (kind == "ac3") return AC3(data);
  if (kind == "eac3") return EAC3(data);
  if (kind == "mpa") return MPA(data);
  if (kind == "flac") return FLAC(data);
  if (kind == "opus") return Opus(data);
  if (kind == "mulaw" && has_out) return G711<pelkora::g711::Mulaw>(data, argv[3]);
  if (kind == "alaw" && has_out) return G711<pelkora::g711::Alaw>(data, argv[3]);
  return Fail("usage: audio_headers KIND IN [OUT]");
}

}  // namespace e2e_tools::audio_headers
