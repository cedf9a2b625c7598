// What the WebRTC server serves besides its endpoints, compiled in: the
// watch page of every path (/{path}/), its publish page (/{path}/publish)
// and the two browser scripts they load ("reader.js", "publisher.js"),
// which other pages may load too.
#pragma once

#include <string_view>

namespace velm::servers::webrtc {

// web/webrtc/read_index.html.
[[nodiscard]] std::string_view readIndex();
// web/webrtc/publish_index.html.
[[nodiscard]] std::string_view publishIndex();
// web/webrtc/reader.js: the class RelaynoxWebRTCReader.
[[nodiscard]] std::string_view readerJS();
// web/webrtc/publisher.js: the class RelaynoxWebRTCPublisher.
[[nodiscard]] std::string_view publisherJS();

}  // namespace velm::servers::webrtc
