// OpenSSL's error queue as text, for the sources of this folder.
#pragma once

#include <openssl/err.h>

#include <string>

namespace webrtclib::dtls {

// The errors OpenSSL queued on this thread, joined by "; ", and an empty
// queue afterwards (a pool thread serves other connections next).
inline std::string OpenSSLError() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

}  // namespace webrtclib::dtls
