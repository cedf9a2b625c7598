// Writes an MPEG-TS file with the MPEG-TS writer from elementary streams that
// ffmpeg made, one track per argument, and prints every PES it wrote as
// "codec pts dts size frames" (90 kHz; size is the bytes handed to the
// writer, frames the count of audio frames, packets or units in the PES),
// after one "track PID codec" line per track, so that a test can compare them
// with what ffprobe reads back.
//
//   ts_write OUT.ts TRACK...
//
// TRACK is CODEC:PATH[:ARG]:
//   h264:FILE.h264:TIMES, h265:FILE.h265:TIMES  Annex B with access-unit
//       delimiters; TIMES holds "pts dts" per access unit in decode order.
//       H.264 units go in with their delimiter, H.265 units without it.
//   aac:FILE.aac          ADTS, two access units per PES
//   latm:FILE.latm:RATE   LOAS, one AudioMuxElement of 1024 samples per PES
//   opus:FILE.ogg         Ogg Opus, two packets per PES
//   ac3:FILE.ac3, eac3:FILE.eac3   one frame per PES
//   mp2:FILE.mp2          MPEG-1 layer II, two frames per PES
//   klv:COUNT, klvsync:COUNT   COUNT synthetic KLV units, one every 100 ms;
//       the synchronous track's third unit is 70,000 bytes long
// Every track starts at PTS 90000.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/io.hpp"
#include "medialib/codecs/ac3/sync_info.hpp"
#include "medialib/codecs/eac3/sync_info.hpp"
#include "medialib/codecs/mpeg1audio/frame_header.hpp"
#include "medialib/codecs/mpeg4audio/adts.hpp"
#include "medialib/codecs/mpeg4audio/audio_sync_stream.hpp"
#include "medialib/codecs/opus/id_header.hpp"
#include "medialib/codecs/opus/packet_duration.hpp"
#include "medialib/formats/mpegts/writer.hpp"

namespace e2e_tools::ts_write {

namespace {

using common::Bytes;
using common::ByteView;
namespace mpegts = pelkora::mpegts;
namespace codecs = pelkora::mpegts::codecs;

constexpr int64_t StartPTS = 90000;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, sep);) out.push_back(part);
  return out;
}

// A file sink.
class FileWriter : public common::Writer {
 public:
  explicit FileWriter(const std::string& path) : out_(path, std::ios::binary) {}
  common::Status Write(ByteView data) override {
    out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out_) return common::Fail("write failed");
    return common::Ok();
  }

 private:
  std::ofstream out_;
};

// One PES to write, with its decode time for interleaving.
struct Unit {
  int64_t dts;
  int64_t pts;
  std::string line;  // what to print once written
  std::function<common::Status()> write;
};

// The NAL units of an Annex B stream, as views into it.
std::vector<ByteView> NALUnits(const Bytes& data) {
  std::vector<ByteView> out;
  size_t start = std::string::npos;
  for (size_t i = 0; i + 3 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;
        out.push_back(ByteView(data).subspan(start, end - start));
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start != std::string::npos && start < data.size()) out.push_back(ByteView(data).subspan(start));
  return out;
}

// Groups NAL units into access units, each starting at a delimiter.
std::vector<std::vector<ByteView>> AccessUnits(const Bytes& data, bool h265) {
  std::vector<std::vector<ByteView>> aus;
  for (ByteView nalu : NALUnits(data)) {
    const bool aud = h265 ? ((nalu[0] >> 1) & 0x3F) == 35 : (nalu[0] & 0x1F) == 9;
    if (aud || aus.empty()) aus.emplace_back();
    if (aud && h265) continue;  // the writer puts its own in front
    aus.back().push_back(nalu);
  }
  return aus;
}

// The packets of a single Ogg logical stream (RFC 3533).
std::vector<Bytes> OggPackets(const Bytes& data) {
  std::vector<Bytes> packets;
  Bytes partial;
  size_t off = 0;
  while (off + 27 <= data.size() && common::AsString(ByteView(data).subspan(off, 4)) == "OggS") {
    const size_t segments = data[off + 26];
    const uint8_t* lacing = data.data() + off + 27;
    size_t pos = off + 27 + segments;
    for (size_t i = 0; i < segments && pos + lacing[i] <= data.size(); ++i) {
      partial.insert(partial.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                     data.begin() + static_cast<std::ptrdiff_t>(pos + lacing[i]));
      pos += lacing[i];
      if (lacing[i] < 255) packets.push_back(std::move(partial)), partial.clear();
    }
    off = pos;
  }
  return packets;
}

// A KLV triplet: a 16-byte universal key, a BER length and the value.
Bytes KLVUnit(size_t value_size, uint8_t seed) {
  Bytes out = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01, 0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};
  if (value_size < 128) {
    out.push_back(static_cast<uint8_t>(value_size));
  } else {
    out.insert(out.end(), {0x83, static_cast<uint8_t>(value_size >> 16), static_cast<uint8_t>(value_size >> 8),
                           static_cast<uint8_t>(value_size)});
  }
  for (size_t i = 0; i < value_size; ++i) out.push_back(static_cast<uint8_t>(seed + i));
  return out;
}

int64_t Ticks(int64_t samples, int rate) { return samples * 90000 / rate; }

struct Input {
  std::shared_ptr<mpegts::Track> track;
  std::string codec;
  std::vector<Bytes> storage;  // bytes that units point into
  Bytes file;
  std::vector<std::vector<ByteView>> aus;
};

}  // namespace

int Main(int argc, char** argv) try {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ts_write OUT.ts CODEC:PATH[:ARG]...\n");
    return 2;
  }
  FileWriter sink(argv[1]);
  mpegts::Writer w;
  w.W = &sink;
  std::vector<std::unique_ptr<Input>> inputs;
  std::vector<Unit> units;

  for (int a = 2; a < argc; ++a) {
    const auto parts = Split(argv[a], ':');
    auto in = std::make_unique<Input>();
    in->codec = parts.at(0);
    in->track = std::make_shared<mpegts::Track>();
    mpegts::Track& track = *in->track;
    const std::string& codec = in->codec;
    Input& input = *in;
    auto add = [&](int64_t pts, int64_t dts, std::span<const ByteView> parts, std::function<common::Status()> fn) {
      size_t size = 0;
      for (auto p : parts) size += p.size();
      units.push_back({dts, pts, common::Sprintf("%s %d %d %d %d", codec, pts, dts, size, parts.size()), std::move(fn)});
    };

    if (codec == "h264" || codec == "h265") {
      const bool h265 = codec == "h265";
      if (h265) {
        track.Codec = std::make_shared<codecs::H265>();
      } else {
        track.Codec = std::make_shared<codecs::H264>();
      }
      input.file = ReadFile(parts.at(1));
      input.aus = AccessUnits(input.file, h265);
      std::ifstream times(parts.at(2));
      for (const auto& au : input.aus) {
        int64_t pts = 0, dts = 0;
        if (!(times >> pts >> dts)) throw std::runtime_error("too few timestamps");
        add(pts, dts, au, [&w, &track, &au, pts, dts, h265] {
          return h265 ? w.WriteH265(track, pts, dts, au) : w.WriteH264(track, pts, dts, au);
        });
      }
    } else if (codec == "aac") {
      input.file = ReadFile(parts.at(1));
      auto pkts = std::make_shared<pelkora::mpeg4audio::ADTSPackets>();
      if (auto ok = pkts->Unmarshal(input.file); !ok) throw std::runtime_error(std::string(ok.error().Message()));
      auto c = std::make_shared<codecs::MPEG4Audio>();
      c->Config.Type = pkts->at(0).Type;
      c->Config.SampleRate = pkts->at(0).SampleRate;
      c->Config.ChannelConfig = pkts->at(0).ChannelConfig;
      c->Config.ChannelCount = pkts->at(0).ChannelCount;
      track.Codec = c;
      for (size_t i = 0; i < pkts->size(); i += 2) {
        input.aus.emplace_back();
        for (size_t k = i; k < std::min(i + 2, pkts->size()); ++k) input.aus.back().push_back((*pkts)[k].AU);
      }
      for (size_t i = 0; i < input.aus.size(); ++i) {
        const int64_t pts = StartPTS + Ticks(static_cast<int64_t>(i) * 2048, c->Config.SampleRate);
        add(pts, pts, input.aus[i], [&w, &track, &input, i, pts] {
          return w.WriteMPEG4Audio(track, pts, input.aus[i]);
        });
      }
    } else if (codec == "latm") {
      input.file = ReadFile(parts.at(1));
      const int rate = std::stoi(parts.at(2));
      pelkora::mpeg4audio::AudioSyncStream s;
      if (auto ok = s.Unmarshal(input.file); !ok) throw std::runtime_error(std::string(ok.error().Message()));
      track.Codec = std::make_shared<codecs::MPEG4AudioLATM>();
      for (auto el : s.AudioMuxElements) input.aus.push_back({el});
      for (size_t i = 0; i < input.aus.size(); ++i) {
        const int64_t pts = StartPTS + Ticks(static_cast<int64_t>(i) * 1024, rate);
        add(pts, pts, input.aus[i], [&w, &track, &input, i, pts] {
          return w.WriteMPEG4AudioLATM(track, pts, input.aus[i]);
        });
      }
    } else if (codec == "opus") {
      input.storage = OggPackets(ReadFile(parts.at(1)));
      pelkora::opus::IDHeader head;
      if (input.storage.size() < 3 || !head.Unmarshal(input.storage[0])) throw std::runtime_error("bad Ogg Opus");
      auto c = std::make_shared<codecs::Opus>();
      c->ChannelCount = head.ChannelCount;
      track.Codec = c;
      int64_t samples = 0;
      for (size_t i = 2; i < input.storage.size(); i += 2) {
        input.aus.emplace_back();
        const int64_t pts = StartPTS + Ticks(samples, 48000);
        for (size_t k = i; k < std::min(i + 2, input.storage.size()); ++k) {
          input.aus.back().push_back(input.storage[k]);
          samples += pelkora::opus::PacketDuration2(input.storage[k]);
        }
        const size_t idx = input.aus.size() - 1;
        add(pts, pts, input.aus[idx], [&w, &track, &input, idx, pts] {
          return w.WriteOpus(track, pts, input.aus[idx]);
        });
      }
    } else if (codec == "ac3" || codec == "eac3" || codec == "mp2") {
      input.file = ReadFile(parts.at(1));
      const ByteView data(input.file);
      int rate = 0;
      std::vector<int> samples;
      for (size_t off = 0; off < data.size();) {
        const ByteView rest = data.subspan(off);
        size_t len = 0;
        int n = 0;
        if (codec == "ac3") {
          pelkora::ac3::SyncInfo si;
          pelkora::ac3::BSI bsi;
          if (!si.Unmarshal(rest) || !bsi.Unmarshal(rest.subspan(5))) throw std::runtime_error("bad AC-3 frame");
          len = static_cast<size_t>(si.FrameSize());
          n = 1536;
          rate = si.SampleRate();
          auto c = std::make_shared<codecs::AC3>();
          c->SampleRate = rate;
          c->ChannelCount = bsi.ChannelCount();
          track.Codec = c;
        } else if (codec == "eac3") {
          pelkora::eac3::SyncInfo si;
          if (!si.Unmarshal(rest)) throw std::runtime_error("bad E-AC-3 frame");
          len = (size_t{si.Frmsiz} + 1) * 2;
          static constexpr int Blocks[] = {1, 2, 3, 6};
          n = 256 * (si.Fscod == 3 ? 6 : Blocks[si.Numblkscod & 3]);
          rate = si.SampleRate();
          auto c = std::make_shared<codecs::EAC3>();
          c->SampleRate = rate;
          c->ChannelCount = si.ChannelCount();
          track.Codec = c;
        } else {
          pelkora::mpeg1audio::FrameHeader h;
          if (!h.Unmarshal(rest)) throw std::runtime_error("bad MPEG audio frame");
          len = static_cast<size_t>(h.FrameLen());
          n = h.SampleCount();
          rate = h.SampleRate;
          track.Codec = std::make_shared<codecs::MPEG1Audio>();
        }
        if (len == 0 || len > rest.size()) break;
        // MPEG audio goes two frames per PES, the others one.
        if (codec != "mp2" || input.aus.empty() || input.aus.back().size() == 2) {
          input.aus.emplace_back();
          samples.push_back(0);
        }
        input.aus.back().push_back(rest.first(len));
        samples.back() += n;
        off += len;
      }
      int64_t total = 0;
      for (size_t i = 0; i < input.aus.size(); ++i) {
        const int64_t pts = StartPTS + Ticks(total, rate);
        total += samples[i];
        add(pts, pts, input.aus[i], [&w, &track, &input, i, pts, codec] {
          if (codec == "ac3") return w.WriteAC3(track, pts, input.aus[i][0]);
          if (codec == "eac3") return w.WriteEAC3(track, pts, input.aus[i][0]);
          return w.WriteMPEG1Audio(track, pts, input.aus[i]);
        });
      }
    } else if (codec == "klv" || codec == "klvsync") {
      auto c = std::make_shared<codecs::KLV>();
      c->Synchronous = codec == "klvsync";
      track.Codec = c;
      const int count = std::stoi(parts.at(1));
      for (int i = 0; i < count; ++i) {
        const size_t size = (c->Synchronous && i == 2) ? 70000 : 20 + 10 * static_cast<size_t>(i);
        input.storage.push_back(KLVUnit(size, static_cast<uint8_t>(i)));
      }
      for (size_t i = 0; i < input.storage.size(); ++i) {
        const int64_t pts = StartPTS + 9000 * static_cast<int64_t>(i);
        add(pts, pts, std::vector<ByteView>{input.storage[i]}, [&w, &track, &input, i, pts] {
          return w.WriteKLV(track, pts, input.storage[i]);
        });
      }
    } else {
      std::fprintf(stderr, "unknown codec %s\n", codec.c_str());
      return 2;
    }
    w.Tracks.push_back(in->track);
    inputs.push_back(std::move(in));
  }

  if (auto ok = w.Initialize(); !ok) {
    std::fprintf(stderr, "initialize: %s\n", ok.error().String().c_str());
    return 1;
  }
  // Units of all tracks go out in decode order, each track's own order kept.
  std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) { return a.dts < b.dts; });
  for (auto& u : units) {
    if (auto ok = u.write(); !ok) {
      std::fprintf(stderr, "write: %s\n", ok.error().String().c_str());
      return 1;
    }
  }
  for (const auto& in : inputs) std::printf("track %d %s\n", in->track->PID, in->codec.c_str());
  for (const auto& u : units) std::printf("%s\n", u.line.c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}

}  // namespace e2e_tools::ts_write
