// The browser pages of the Media over QUIC server and their scripts,
// compiled in from web/moq/. The phone-camera pages of the dashboard serve
// the publisher script unchanged under a route of their own.
#pragma once

#include <string_view>

namespace velm::servers::moq {

// web/moq/index.html: reads the path named by the page's address.
[[nodiscard]] std::string_view ReadIndex();
// web/moq/publish.html: publishes to that path.
[[nodiscard]] std::string_view PublishIndex();
// web/moq/reader.js and web/moq/publisher.js.
[[nodiscard]] std::string_view ReaderJS();
[[nodiscard]] std::string_view PublisherJS();

}  // namespace velm::servers::moq
