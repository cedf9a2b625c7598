// The handlers of the names a muxer serves (registered in its MuxerServer),
// and the writing of files into its Directory.
#pragma once

#include <memory>
#include <string>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "hlslib/http.hpp"
#include "hlslib/muxer_internal.hpp"

namespace sundrel {

// A finished segment, from storage.
[[nodiscard]] Handler SegmentHandler(const MuxerStream& stream, std::shared_ptr<MuxerSegment> segment);
// A finished low-latency part, from storage.
[[nodiscard]] Handler PartHandler(const MuxerStream& stream, std::shared_ptr<MuxerPart> part);
// The cached init file of a stream.
[[nodiscard]] Handler InitHandler(const MuxerStream& stream, common::SharedBytes bytes);
// The announced next part: waits until it is finished, then answers as the
// part (404 when the stream closes first).
[[nodiscard]] Handler NextPartHandler(Muxer::State& muxer, MuxerStream& stream, uint64_t part_id, std::string name);

// Writes dir/name with mode 0644, under a temporary name moved into place.
[[nodiscard]] common::Status WriteDirectoryFile(const std::string& dir, const std::string& name,
                                                common::ByteView data);

}  // namespace sundrel
