// Fuzz target: the readers of "WWW-Authenticate" and "Authorization" values,
// the client's choice of a challenge and its answer, and the server's check
// of credentials. Lines of the input are the header's values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtsplib/auth/sender.hpp"
#include "rtsplib/auth/verify.hpp"
#include "rtsplib/base/url.hpp"
#include "rtsplib/headers/authenticate.hpp"
#include "rtsplib/headers/authorization.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::HeaderValue values;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    values.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }

  headers::Authenticate challenge;
  if (challenge.Unmarshal(values)) (void)challenge.Marshal();
  headers::Authorization credentials;
  if (credentials.Unmarshal(values)) (void)credentials.Marshal();

  base::Request req;
  req.Method = base::Setup;
  req.URL = *base::ParseURL("rtsp://h:8554/path/trackID=1");
  req.Header["Authorization"] = values;
  (void)auth::Verify(req, "u", "p", {}, "ipcam", "0123456789abcdef0123456789abcdef");

  auth::Sender sender;
  sender.WWWAuth = values;
  sender.User = "u";
  sender.Pass = "p";
  if (sender.Initialize()) {
    sender.AddAuthorization(req);
    sender.AddAuthorization(req);
  }
  return 0;
}
