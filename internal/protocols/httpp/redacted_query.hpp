// The values of secret query keys ("token", "jwt", "key", "pass",
// "passphrase"), hidden as the request log hides them:
//
//   httpp::RedactedQuery("key=abc&x=1") == "key=<redacted>&x=1"
#pragma once

#include <string>
#include <string_view>

namespace velm::protocols::httpp {

// A raw query with the value of every secret key written as "<redacted>".
[[nodiscard]] std::string RedactedQuery(std::string_view raw_query);

// The query as the records of sessions show it: the pairs of the keys
// "pass", "jwt" and "token" left out, the rest kept in order.
[[nodiscard]] std::string QueryWithoutSecrets(std::string_view raw_query);

}  // namespace velm::protocols::httpp
