// Fuzz target: the sample-entry reader over any stsd content. A codec record
// that it yields and that the writer accepts must read back.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/boxes.hpp"
#include "medialib/formats/mp4/codec_boxes_reader.hpp"
#include "medialib/formats/mp4/codec_boxes_writer.hpp"

using namespace pelkora;
using namespace pelkora::mp4;

namespace {

// moov/trak/mdia/minf/stbl/stsd holding `entries`, then an empty stts.
std::optional<common::Bytes> Wrap(common::ByteView entries) {
  // The entries are written raw inside the open stsd, so its patched size covers them whatever
  // they contain. EntryCount stays 1 even if the bytes hold no entry or several.
  seekablebuffer::Buffer buf;
  Writer w(buf);
  for (BoxType t : std::initializer_list<BoxType>{"moov", "trak", "mdia", "minf", "stbl"}) {
    if (!w.WriteBoxStart(ContainerBox(t))) return std::nullopt;
  }
  Stsd stsd;
  stsd.EntryCount = 1;
  if (!w.WriteBoxStart(stsd) || !w.Write(entries) || !w.EndBox()) return std::nullopt;
  // Read notices the end of stsd only when a further box arrives, so one must follow it. The 8
  // zero bytes are version, flags and an entry count of 0.
  if (!w.WriteBox(UnknownBox("stts", common::Bytes(8)))) return std::nullopt;
  while (w.OpenBoxes() > 0) {
    if (!w.EndBox()) return std::nullopt;
  }
  return common::Bytes(buf.Bytes().begin(), buf.Bytes().end());
}

// Fails on a parse error or if the codec reader never reported its end; an empty optional means
// that it ended without yielding a codec.
common::Result<std::optional<codecs::Codec>> Read(common::ByteView file) {
  std::optional<CodecBoxesReader> reader;
  std::optional<codecs::Codec> codec;
  bool ended = false;
  BytesReader src(file);
  auto ok = ReadBoxStructure(src, [&](ReadHandle& h) -> common::Status {
    // Once stsd is seen, each box goes to the codec reader first. ErrReadEnded means that this box
    // is not part of the entry, so the codec is taken and the same box falls through to the
    // ordinary handling below.
    if (reader) {
      auto r = reader->Read(h);
      if (r || !r.error().Is(ErrReadEnded)) return r;
      codec = reader->Codec;
      reader.reset();
      ended = true;
    }
    if (h.Type() == BoxType("stsd")) {
      reader.emplace();
      return h.Expand();
    }
    return h.Depth() < 6 ? h.Expand() : common::Ok();
  });
  if (!ok) return common::Fail(ok.error());
  if (!ended) return common::Fail("parse error");
  return codec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = Wrap(common::ByteView(data, size));
  if (!file) return 0;
  auto codec = Read(*file);
  if (!codec || !*codec) return 0;

  CodecInfo info;
  if (!info.Fill(**codec)) return 0;
  seekablebuffer::Buffer entry;
  Writer w(entry);
  // EndBox closes the sample entry that WriteCodecBoxes leaves open; without it the size would
  // remain a placeholder.
  if (!WriteCodecBoxes(w, **codec, 1, info, 1, 1) || !w.EndBox()) return 0;
  auto again_file = Wrap(entry.Bytes());
  if (!again_file) __builtin_trap();
  auto again = Read(*again_file);
  // Up to the second Wrap a failure only ends the run, since the input is arbitrary. From there on
  // the bytes are the writer's own, so both an error and a missing codec trap.
  if (!again || !*again) __builtin_trap();
  return 0;
}
