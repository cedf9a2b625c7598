/*
 * Reads the size of PNG and JPEG data, decodes it to RGBA and writes RGBA as PNG, all in memory.
 * Callers first ask for the header, may judge the size, and then pass that header to the decoder,
 * which allocates by it and refuses data that no longer agrees. PNG goes through libpng's
 * simplified interface; both JPEG steps share one routine that turns libjpeg's error jumps into a
 * false return with a message.
 */
#include "internal/ndi/worker/image_codecs.hpp"

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

namespace velm::ndi::worker {

namespace {

// The length is tested first, so the comparison cannot read past short data.
bool isPNG(const std::vector<uint8_t>& d) {
  return d.size() >= 8 && std::memcmp(d.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
}

bool isJPEG(const std::vector<uint8_t>& d) { return d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF; }

// libjpeg's errors end the decode through a jump back to the caller, with
// the message kept: its default handler would end the process.
struct jpegError {
  // Must stay the first member: jpegFail gets a pointer to mgr and casts it to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  // Does not return, as libjpeg requires of error_exit; control comes back at the setjmp in
  // jpegRun.
  std::longjmp(e->jump, 1);
}

// Drops warnings and trace messages, which the default handler may print to stderr.
void jpegQuiet(j_common_ptr, int) {}

// Decodes the header of a JPEG into `h`; with `out`, also the picture as
// RGBA into it, which holds h's size (checked against the header).
// Nothing with a destructor lives between the setjmp and the jumps.
bool jpegRun(const std::vector<uint8_t>& data, imageHeader& h, std::vector<uint8_t>* out, char* message) {
  jpeg_decompress_struct cinfo;
  jpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  err.mgr.emit_message = jpegQuiet;
  err.message[0] = '\0';
  // Set before the first libjpeg call that can fail, so that jpegFail has a valid place to jump
  // to. The message is copied out because err ends with this function.
  if (setjmp(err.jump) != 0) {
    std::memcpy(message, err.message, JMSG_LENGTH_MAX);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  (void)jpeg_read_header(&cinfo, TRUE);
  // The caller sized the buffer from h, so a bigger picture would be written past its end.
  if (out != nullptr &&
      (static_cast<int>(cinfo.image_width) != h.Width || static_cast<int>(cinfo.image_height) != h.Height)) {
    std::snprintf(message, JMSG_LENGTH_MAX, "the image changed while it was read");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  h.Width = static_cast<int>(cinfo.image_width);
  h.Height = static_cast<int>(cinfo.image_height);
  if (out != nullptr) {
    // Chosen after the header is read, which sets the default output colours, and before
    // decompression starts. JPEG has no alpha; libjpeg-turbo fills it with 255.
    cinfo.out_color_space = JCS_EXT_RGBA;
    (void)jpeg_start_decompress(&cinfo);
    const size_t stride = static_cast<size_t>(cinfo.output_width) * 4;
    uint8_t* base = out->data();
    // Each read advances output_scanline, which both picks the row's place in the buffer and ends
    // the loop.
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = base + static_cast<size_t>(cinfo.output_scanline) * stride;
      (void)jpeg_read_scanlines(&cinfo, &row, 1);
    }
    (void)jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

common::Result<imageHeader> imageSize(const std::vector<uint8_t>& data) {
  imageHeader h;
  if (isPNG(data)) {
    png_image image;
    // libpng's simplified interface needs a zeroed struct with the version set before the first
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, data.data(), data.size()) == 0) {
      return common::Fail(std::string(image.message));
    }
    h.Kind = imageHeader::Format::PNG;
    h.Width = static_cast<int>(image.width);
    h.Height = static_cast<int>(image.height);
    // Only the header was wanted, so the read is abandoned here and its state has to be released
    // by hand.
    png_image_free(&image);
    return h;
  }
  if (isJPEG(data)) {
    char message[JMSG_LENGTH_MAX];
    if (!jpegRun(data, h, nullptr, message)) return common::Fail(std::string(message));
    h.Kind = imageHeader::Format::JPEG;
    return h;
  }
  return common::Fail("image: unknown format");
}

common::Result<std::vector<uint8_t>> decodeImage(const std::vector<uint8_t>& data, const imageHeader& header) {
  // Four bytes for each pixel; the product is taken in size_t, as it could exceed an int.
  std::vector<uint8_t> pix(static_cast<size_t>(header.Width) * static_cast<size_t>(header.Height) * 4);
  if (header.Kind == imageHeader::Format::PNG) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, data.data(), data.size()) == 0) {
      return common::Fail(std::string(image.message));
    }
    if (static_cast<int>(image.width) != header.Width || static_cast<int>(image.height) != header.Height) {
      png_image_free(&image);
      return common::Fail("the image changed while it was read");
    }
    // Set between the begin and finish calls, it makes libpng convert palette, grey or RGB
    // pictures to 8-bit RGBA.
    image.format = PNG_FORMAT_RGBA;
    if (png_image_finish_read(&image, nullptr, pix.data(), 0, nullptr) == 0) {
      std::string message = image.message;
      png_image_free(&image);
      return common::Fail(std::move(message));
    }
    return pix;
  }
  // jpegRun writes to the header it gets, so it works on a copy.
  imageHeader read = header;
  char message[JMSG_LENGTH_MAX];
  if (!jpegRun(data, read, &pix, message)) return common::Fail(std::string(message));
  return pix;
}

common::Result<std::vector<uint8_t>> encodePNGRGBA(int w, int h, const std::vector<uint8_t>& pix) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer, this call only finds the size that the PNG needs; the second one writes it.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, pix.data(), 0, nullptr) == 0) {
    return common::Fail(std::string(image.message));
  }
  std::vector<uint8_t> out(size);
  if (png_image_write_to_memory(&image, out.data(), &size, 0, pix.data(), 0, nullptr) == 0) {
    return common::Fail(std::string(image.message));
  }
  // The second call stores the number of bytes actually written in size.
  out.resize(size);
  return out;
}

}  // namespace velm::ndi::worker
