// Reads an SDP file with our SDP reader into a session description and
// prints what it holds; or writes the SDP that our session description makes
// of it.
//
//   sdp_session show in.sdp          one block of "key=value" lines per media
//   sdp_session write in.sdp out.sdp
//
// "show" also checks that the text our session writes reads back to the same
// medias and formats ("roundtrip=ok").
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rtsplib/description/session.hpp"
#include "rtsplib/sdp/session_description.hpp"

namespace e2e_tools::sdp_session {

namespace {

namespace desc = rivelka::description;

// Reads SDP text in two stages, first into the reader's SessionDescription and then into a Session
// with its medias and formats, and passes on the first error from either. Show and Write both
// start here. RoundTrip comes back to it with the text that Marshal made, so both sides of its
// comparison went through the same parsing. Show prints the outcome of that check, while Write
// puts the marshalled text in a file.
common::Result<desc::Session> Read(const common::Bytes& text) {
  rivelka::sdp::SessionDescription sd;
  if (auto ok = sd.Unmarshal(text); !ok) return common::Fail(ok.error());
  desc::Session s;
  if (auto ok = s.Unmarshal(sd); !ok) return common::Fail(ok.error());
  return s;
}

common::Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return common::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string FMTPLine(const rivelka::format::FMTPMap& m) {
  std::string out;
  for (const auto& [k, v] : m) out += (out.empty() ? "" : "; ") + k + "=" + v;
  return out;
}

// Flattens the formats into one string, so that RoundTrip can compare whole lists, order included,
// with a single test and show the string when they differ. Each format takes five fields parted by
// "|" and ends with ";".
std::string Formats(const desc::Media& m) {
  std::string out;
  for (const auto& f : m.Formats) {
    out += std::string(f->Codec()) + "|" + std::to_string(f->PayloadType()) + "|" + std::to_string(f->ClockRate()) +
           "|" + f->RTPMap() + "|" + FMTPLine(f->FMTP()) + ";";
  }
  return out;
}

std::string RoundTrip(const desc::Session& s) {
  auto text = s.Marshal();
  if (!text) return text.error().String();
  auto back = Read(*text);
  if (!back) return back.error().String();
  // Must come before the loop, which uses the index of one list on the other.
  if (back->Medias.size() != s.Medias.size()) return "media count differs";
  for (size_t i = 0; i < s.Medias.size(); ++i) {
    const auto& a = *s.Medias[i];
    const auto& b = *back->Medias[i];
    if (a.Type != b.Type || a.Control != b.Control || a.ID != b.ID || a.Profile != b.Profile ||
        Formats(a) != Formats(b)) {
      // Medias are numbered from 1 here. The formats shown are those read back, and they may equal
      // the original ones when the type, control, ID or profile is what differs.
      return "media " + std::to_string(i + 1) + " differs: " + Formats(b);
    }
  }
  return "ok";
}

int Show(const std::string& path) {
  auto s = Read(ReadFile(path));
  if (!s) {
    std::printf("error=%s\n", s.error().String().c_str());
    return 1;
  }
  // The outcome is only printed: a difference leaves the exit status at 0, so a caller has to look
  // at the "roundtrip" key.
  const std::string roundtrip = RoundTrip(*s);
  std::printf("title=%s\nroundtrip=%s\n\n", s->Title.c_str(), roundtrip.c_str());
  for (const auto& m : s->Medias) {
    std::printf("type=%s\nid=%s\ncontrol=%s\nprofile=%d\nformats=%zu\n", m->Type.c_str(), m->ID.c_str(),
                m->Control.c_str(), static_cast<int>(m->Profile), m->Formats.size());
    // The index is part of the key, as in "codec0" and "codec1", which keeps keys unique when a
    // media has several formats.
    for (size_t i = 0; i < m->Formats.size(); ++i) {
      const auto& f = *m->Formats[i];
      std::printf("codec%zu=%s\npayload_type%zu=%d\nclock_rate%zu=%d\n", i, std::string(f.Codec()).c_str(), i,
                  f.PayloadType(), i, f.ClockRate());
    }
    std::printf("\n");
  }
  return 0;
}

int Write(const std::string& in, const std::string& out) {
  auto s = Read(ReadFile(in));
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().String().c_str());
    return 1;
  }
  // Marshalling comes before the output is opened, so an error here leaves an existing file
  // untouched.
  auto text = s->Marshal();
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().String().c_str());
    return 1;
  }
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(text->data()),
                                             static_cast<std::streamsize>(text->size()));
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "show") return Show(args[1]);
  if (args.size() == 3 && args[0] == "write") return Write(args[1], args[2]);
  std::fputs("usage: sdp_session show in.sdp | sdp_session write in.sdp out.sdp\n", stderr);
  // Wrong usage gives 2, while input that cannot be read or marshalled gives 1.
  return 2;
}

}  // namespace e2e_tools::sdp_session
