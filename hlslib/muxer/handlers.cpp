#include "hlslib/muxer/handlers.hpp"

#include <utility>

namespace sundrel {
namespace {

constexpr const char* kStoredCacheControl = "public, max-age=3600";

// Answers 200 with the stored bytes; 500 when they cannot be opened. The
// reader is closed on every way out (it is owned here).
common::Task<void> ServeStored(common::Result<std::unique_ptr<storage::ReadCloser>> reader, std::string content_type,
                               Response& w) {
  if (!reader) {
    w.WriteHeader(500);
    co_return;
  }
  w.SetHeader("Cache-Control", kStoredCacheControl);
  w.SetHeader("Content-Type", content_type);
  w.WriteHeader(200);
  while (true) {
    auto piece = (*reader)->Next();
    if (!piece) break;  // the end, or a read error after the status went out
    if (!co_await w.Write(std::move(*piece))) break;
  }
  (*reader)->Close();
}

common::Task<void> ServeBytes(common::SharedBytes bytes, std::string content_type, Response& w) {
  w.SetHeader("Cache-Control", kStoredCacheControl);
  w.SetHeader("Content-Type", content_type);
  w.WriteHeader(200);
  (void)co_await w.Write(std::move(bytes));
}

}  // namespace

Handler SegmentHandler(const MuxerStream& stream, std::shared_ptr<MuxerSegment> segment) {
  std::string type = stream.Variant == MuxerVariant::MPEGTS ? "video/mp2t" : stream.FMP4ContentType();
  return [segment = std::move(segment), type = std::move(type)](Request&, Response& w) {
    return ServeStored(segment->Reader(), type, w);
  };
}

Handler PartHandler(const MuxerStream& stream, std::shared_ptr<MuxerPart> part) {
  return [part = std::move(part), type = std::string(stream.FMP4ContentType())](Request&, Response& w) {
    return ServeStored(part->StoragePart->Reader(), type, w);
  };
}

Handler InitHandler(const MuxerStream& stream, common::SharedBytes bytes) {
  return [bytes = std::move(bytes), type = std::string(stream.FMP4ContentType())](Request&, Response& w) {
    return ServeBytes(bytes, type, w);
  };
}

}  // namespace sundrel
