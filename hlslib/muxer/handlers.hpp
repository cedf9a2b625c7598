// The handlers of the names a muxer serves (registered in its MuxerServer),
// and the writing of files into its Directory.
#pragma once

#include <memory>
#include <string>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "hlslib/muxer/http.hpp"
#include "hlslib/muxer/internal.hpp"

namespace sundrel {

// A finished segment, from storage.
[[nodiscard]] Handler SegmentHandler(const MuxerStream& stream, std::shared_ptr<MuxerSegment> segment);
// A finished low-latency part, from storage.
[[nodiscard]] Handler PartHandler(const MuxerStream& stream, std::shared_ptr<MuxerPart> part);
// The cached init file of a stream.
[[nodiscard]] Handler InitHandler(const MuxerStream& stream, common::SharedBytes bytes);
// The announced next part: waits until it is finished, then answers as the
// part (404 when the stream closes first, 503 when it takes three target
// durations, nothing when the client goes).
[[nodiscard]] Handler NextPartHandler(Muxer::State& muxer, MuxerStream& stream, uint64_t part_id, std::string name);
// "index.m3u8" and "<stream id>_stream.m3u8".
[[nodiscard]] Handler MultivariantHandler(Muxer::State& muxer);
[[nodiscard]] Handler MediaPlaylistHandler(Muxer::State& muxer, MuxerStream& stream);

// The playlists, under the muxer's lock. Generation fails when a parameter
// set or sequence header does not parse.
[[nodiscard]] common::Result<std::string> GenerateMultivariantPlaylist(const Muxer::State& muxer,
                                                                       const std::string& raw_query);
[[nodiscard]] common::Result<std::string> GenerateMediaPlaylist(const MuxerStream& stream, bool delta,
                                                                const std::string& raw_query);
// The query without the keys beginning with "_HLS_", encoded again with the
// keys sorted; an empty or unreadable query as it is.
[[nodiscard]] std::string FilterOutHLSParams(const std::string& raw_query);
// Every media playlist and the multivariant playlist into Directory.
[[nodiscard]] common::Status SavePlaylists(const Muxer::State& muxer);

// Writes dir/name with mode 0644, under a temporary name moved into place.
[[nodiscard]] common::Status WriteDirectoryFile(const std::string& dir, const std::string& name,
                                                common::ByteView data);

}  // namespace sundrel
