#include "internal/dashboard/qrcode.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/format.hpp"
#include "internal/ndi/worker/image_codecs.hpp"

namespace velm::dashboard {

namespace {

// The quiet zone that readers expect around a symbol (ISO/IEC 18004, 7.3.7).
constexpr int kQuietModules = 4;

struct qrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

common::Result<std::vector<uint8_t>> qrPNG(std::string_view text, int size) {
  const std::string data(text);
  errno = 0;
  // Byte mode over the length given, so that any byte (a NUL included)
  // is taken as it is.
  std::unique_ptr<QRcode, qrFree> code(QRcode_encodeData(
      static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M));
  if (!code) {
    const int err = errno;
    return common::Fail(common::Sprintf(
        "qrencode: %s", err == ERANGE ? std::string("the text is too long") : std::string(std::strerror(err))));
  }
  const int modules = code->width;
  int scale = size / (modules + 2 * kQuietModules);
  if (scale < 1) {
    if (size < modules) return common::Fail("the picture is too small for the code");
    scale = 1;
  }
  const int offset = (size - modules * scale) / 2;
  std::vector<uint8_t> pix(static_cast<size_t>(size) * static_cast<size_t>(size) * 4, 0xFF);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Bit 0 of each byte is the module's colour (1: dark).
      if ((code->data[y * modules + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        const size_t row = static_cast<size_t>(offset + y * scale + dy) * static_cast<size_t>(size);
        for (int dx = 0; dx < scale; ++dx) {
          uint8_t* p = &pix[(row + static_cast<size_t>(offset + x * scale + dx)) * 4];
          p[0] = p[1] = p[2] = 0;  // alpha stays opaque
        }
      }
    }
  }
  return ndi::worker::encodePNGRGBA(size, size, pix);
}

}  // namespace velm::dashboard
