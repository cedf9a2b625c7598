// Reads the formats of an SDP file (as ffmpeg's "-sdp_file" writes it) with
// the format factory and prints what they hold; or rewrites the file with the
// rtpmap and fmtp lines that our formats write.
//
//   sdp_formats show in.sdp          one block of "key=value" lines per format
//   sdp_formats rewrite in.sdp out.sdp
//
// Only what the factory needs is taken from the file: the media type and the
// format tokens of each m= line, and the a= lines of each media as
// "key:value" attributes. It is not a general SDP reader.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "medialib/codecs/h264/sps.hpp"
#include "medialib/codecs/h265/sps.hpp"
#include "rtsplib/format/format.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g726.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/mpeg4_video.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/speex.hpp"
#include "rtsplib/format/vorbis.hpp"

namespace e2e_tools::sdp_formats {

namespace {

namespace fmt = rivelka::format;

// Turns the format tokens of an SDP file into format objects, then prints them or writes their
// attribute lines back. Lines and Medias cut the text into one Media per m= line, and both
// commands pass each token to the factory together with all attributes of its media.
// WrittenAttributes goes the other way, from a format to rtpmap and fmtp; RoundTrip and Rewrite
// share it, so "show" checks the same attributes that "rewrite" writes. Show carries on after a
// token that fails, while Rewrite gives up at the first one.
struct Attribute {
  std::string Key;
  std::string Value;
};

// Attributes belong to the media as a whole: with several tokens, the list holds the rtpmap and
// fmtp values of all of them, and the token passed beside it tells which format is wanted.
struct Media {
  std::string Type;
  std::vector<std::string> Tokens;
  std::vector<Attribute> Attributes;
};

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // Binary mode leaves the carriage return of a CRLF ending in place. Dropping it keeps it out
    // of attribute values and lets Rewrite see a blank CRLF line as empty.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Makes exactly one entry per m= line, in file order, even when the line has no tokens. Rewrite
// counts m= lines and indexes this result with the count, so skipping or merging entries here
// would break it. An a= line before the first m= belongs to no media and is dropped.
std::vector<Media> Medias(const std::vector<std::string>& lines) {
  std::vector<Media> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (line.starts_with("m=")) {
      // m=<media> <port> <proto> <fmt> ...
      std::istringstream words(line.substr(2));
      Media m;
      std::string port, proto;
      // Port and protocol are read only to step over them: "m=video 0 RTP/AVP 96 97" gives Type
      // "video" and Tokens "96" and "97".
      words >> m.Type >> port >> proto;
      for (std::string t; words >> t;) m.Tokens.push_back(t);
      out.push_back(std::move(m));
    } else if (line.starts_with("a=") && !out.empty()) {
      // Only the first colon splits, so later ones stay in the value. In "a=rtpmap:96 H264/90000"
      // the colon is at index 8, and the key is the 8 - 2 = 6 characters after "a=". A flag such
      // as "a=recvonly" gets an empty value.
      const auto colon = line.find(':');
      if (colon == std::string::npos) out.back().Attributes.push_back({line.substr(2), ""});
      else out.back().Attributes.push_back({line.substr(2, colon - 2), line.substr(colon + 1)});
    }
  }
  return out;
}

std::string FMTPLine(const fmt::FMTPMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += "; ";
    out += k + "=" + v;
  }
  return out;
}

// The attributes that a session description writes for a format.
std::vector<Attribute> WrittenAttributes(const fmt::Format& f) {
  std::vector<Attribute> out;
  const std::string pt = std::to_string(f.PayloadType());
  // An empty rtpmap or fmtp yields no attribute at all, so the result can be empty; reading back
  // then has only the media type and payload type to go by.
  if (!f.RTPMap().empty()) out.push_back({"rtpmap", pt + " " + f.RTPMap()});
  if (!f.FMTP().empty()) out.push_back({"fmtp", pt + " " + FMTPLine(f.FMTP())});
  return out;
}

// Reads the format back from its own written attributes, not from those of the file, so it tests
// whether our output is enough to rebuild the format. Returns "ok", the factory's error, or what
// came back instead.
std::string RoundTrip(const Media& m, const fmt::Format& f) {
  auto back = fmt::Unmarshal(m.Type, WrittenAttributes(f), std::to_string(f.PayloadType()));
  if (!back) return back.error().String();
  const auto& b = **back;
  // Only what every format offers is compared; settings of one codec count here only as far as
  // they show in the fmtp map.
  if (b.Codec() != f.Codec() || b.PayloadType() != f.PayloadType() || b.ClockRate() != f.ClockRate() ||
      b.RTPMap() != f.RTPMap() || b.FMTP() != f.FMTP()) {
    return "differs: " + std::string(b.Codec()) + " " + b.RTPMap() + " " + FMTPLine(b.FMTP());
  }
  return "ok";
}

std::string Hex(const std::optional<common::SharedBytes>& b) { return b ? common::HexEncode(*b) : "absent"; }

// Adds the keys of the concrete format type. A type not in this chain prints nothing more, leaving
// its block with the common keys.
void PrintDetails(const fmt::Format& f) {
  if (const auto* h = dynamic_cast<const fmt::H264*>(&f)) {
    auto [sps, pps] = h->SafeParams();
    std::printf("packetization_mode=%d\nsps=%s\npps=%s\n", h->PacketizationMode, Hex(sps).c_str(), Hex(pps).c_str());
    pelkora::h264::SPS s;
    // The picture size is not stored in the format but parsed from the SPS, so both keys are left
    // out when there is no SPS or it does not parse.
    if (sps && s.Unmarshal(*sps)) std::printf("width=%d\nheight=%d\n", s.Width(), s.Height());
  } else if (const auto* h = dynamic_cast<const fmt::H265*>(&f)) {
    auto [vps, sps, pps] = h->SafeParams();
    std::printf("vps=%s\nsps=%s\npps=%s\n", Hex(vps).c_str(), Hex(sps).c_str(), Hex(pps).c_str());
    pelkora::h265::SPS s;
    if (sps && s.Unmarshal(*sps)) std::printf("width=%d\nheight=%d\n", s.Width(), s.Height());
  } else if (const auto* v = dynamic_cast<const fmt::MPEG4Video*>(&f)) {
    std::printf("profile_level_id=%d\nconfig=%s\n", v->ProfileLevelID, Hex(v->SafeParams()).c_str());
  } else if (const auto* a = dynamic_cast<const fmt::MPEG4Audio*>(&f)) {
    std::printf("object_type=%d\nsample_rate=%d\nchannel_count=%d\nsize_length=%d\nindex_length=%d\n"
                "index_delta_length=%d\n",
                static_cast<int>(a->Config->Type), a->Config->SampleRate, a->Config->ChannelCount, a->SizeLength,
                a->IndexLength, a->IndexDeltaLength);
  } else if (const auto* l = dynamic_cast<const fmt::MPEG4AudioLATM*>(&f)) {
    std::printf("cpresent=%d\nprofile_level_id=%d\n", l->CPresent ? 1 : 0, l->ProfileLevelID);
    // The configuration is optional, and without it these three keys are missing. Otherwise the
    // first layer of the first program stands for the whole stream.
    if (l->StreamMuxConfig) {
      const auto& c = *l->StreamMuxConfig->Programs[0].Layers[0].AudioSpecificConfig;
      std::printf("object_type=%d\nsample_rate=%d\nchannel_count=%d\n", static_cast<int>(c.Type), c.SampleRate,
                  c.ChannelCount);
    }
  } else if (const auto* o = dynamic_cast<const fmt::Opus*>(&f)) {
    std::printf("channel_count=%d\n", o->ChannelCount);
  } else if (const auto* v = dynamic_cast<const fmt::Vorbis*>(&f)) {
    std::printf("sample_rate=%d\nchannel_count=%d\nconfiguration_size=%zu\n", v->SampleRate, v->ChannelCount,
                v->Configuration.size());
  } else if (const auto* s = dynamic_cast<const fmt::Speex*>(&f)) {
    std::printf("sample_rate=%d\n", s->SampleRate);
  } else if (const auto* g = dynamic_cast<const fmt::G711*>(&f)) {
    std::printf("mulaw=%d\nsample_rate=%d\nchannel_count=%d\n", g->MULaw ? 1 : 0, g->SampleRate, g->ChannelCount);
  } else if (const auto* g = dynamic_cast<const fmt::G726*>(&f)) {
    std::printf("bit_rate=%d\nbig_endian=%d\n", g->BitRate, g->BigEndian ? 1 : 0);
  } else if (const auto* p = dynamic_cast<const fmt::LPCM*>(&f)) {
    std::printf("bit_depth=%d\nsample_rate=%d\nchannel_count=%d\n", p->BitDepth, p->SampleRate, p->ChannelCount);
  }
}

int Show(const std::string& path) {
  int status = 0;
  for (const auto& m : Medias(Lines(path))) {
    for (const auto& token : m.Tokens) {
      std::printf("media=%s\ntoken=%s\n", m.Type.c_str(), token.c_str());
      auto f = fmt::Unmarshal(m.Type, m.Attributes, token);
      if (!f) {
        // The second newline closes the block, since continue skips the one printed at the end of
        // the loop. The status stays 1 even if later tokens succeed.
        std::printf("error=%s\n\n", f.error().String().c_str());
        status = 1;
        continue;
      }
      const auto& format = **f;
      std::printf("codec=%s\nclock_rate=%d\npayload_type=%d\nrtpmap=%s\nfmtp=%s\nroundtrip=%s\n",
                  std::string(format.Codec()).c_str(), format.ClockRate(), format.PayloadType(),
                  format.RTPMap().c_str(), FMTPLine(format.FMTP()).c_str(), RoundTrip(m, format).c_str());
      PrintDetails(format);
      std::printf("\n");
    }
  }
  return status;
}

// Copies the file, with the rtpmap and fmtp lines of every media replaced by
// the ones that our formats write, placed at the end of the media's section.
int Rewrite(const std::string& in, const std::string& out_path) {
  const auto lines = Lines(in);
  const auto medias = Medias(lines);
  std::string out;
  // Appends the attributes of one media's formats to the output text, in token order; false means
  // that a token failed and its error was printed.
  auto write_formats = [&](const Media& m) -> bool {
    for (const auto& token : m.Tokens) {
      auto f = fmt::Unmarshal(m.Type, m.Attributes, token);
      if (!f) {
        std::fprintf(stderr, "%s\n", f.error().String().c_str());
        return false;
      }
      for (const auto& a : WrittenAttributes(**f)) out += "a=" + a.Key + ":" + a.Value + "\r\n";
    }
    return true;
  };
  size_t current = 0;  // medias before this one are complete
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    // A new m= line ends the section before it, so that section's formats must go out before this
    // line is appended and before the counter moves. At the second m= line current is 1 and
    // medias[0] is written.
    if (line.starts_with("m=") && current > 0 && !write_formats(medias[current - 1])) return 1;
    if (line.starts_with("m=")) ++current;
    // Old rtpmap and fmtp lines go, or they would stand beside the new ones. Blank lines go too,
    // so none ends up between a section and its formats.
    if (line.starts_with("a=rtpmap:") || line.starts_with("a=fmtp:") || line.empty()) continue;
    out += line + "\r\n";
  }
  // No m= line follows the last media, so its formats are still due here.
  if (current > 0 && !write_formats(medias[current - 1])) return 1;
  // The output is opened only once every format was written to memory, so a token that fails
  // leaves an existing file as it was.
  std::ofstream(out_path, std::ios::binary) << out;
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "show") return Show(args[1]);
  if (args.size() == 3 && args[0] == "rewrite") return Rewrite(args[1], args[2]);
  std::fputs("usage: sdp_formats show in.sdp | sdp_formats rewrite in.sdp out.sdp\n", stderr);
  // Status 2 marks wrong usage, apart from the 1 that a failed format gives.
  return 2;
}

}  // namespace e2e_tools::sdp_formats
