// The authentication methods that an RTSP server offers and accepts: Basic
// (RFC 7617) and Digest (RFC 7616) with MD5 or SHA-256. A server offers one
// challenge per method, in list order.
#pragma once

namespace rivelka::auth {

enum VerifyMethod : int {
  VerifyMethodBasic = 0,
  VerifyMethodDigestMD5 = 1,
  VerifyMethodDigestSHA256 = 2,
};

}  // namespace rivelka::auth
