// The "Link" header lines through which a WHIP or WHEP server announces its
// STUN and TURN servers (relation "ice-server"), one server per line:
//
//   <turn:example.org:3478>; rel="ice-server"; username="u"; credential="p"; credential-type="password"
//
// A server without user name is the URL and the relation alone. User names
// and credentials are quoted strings in which only `\\` and `\"` are escapes.
// The server and the client of this system write and read exactly this
// form: the parameters in this order, no blanks between the pieces and one
// link per header line.
//
//   whip::LinkHeader lh;
//   if (auto ok = lh.Unmarshal(response.Values("Link")); !ok) return ok;
//   pc.ICEServers = lh.Servers;
//   for (const auto& v : whip::LinkHeader{servers}.Marshal()) res.Add("Link", v);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "webrtclib/transport/ice_server.hpp"

namespace velm::protocols::whip {

struct LinkHeader {
  // Only the first URL of each server is carried.
  std::vector<webrtclib::transport::ICEServer> Servers;

  // One header value per server, in order.
  [[nodiscard]] std::vector<std::string> Marshal() const;
  // Replaces Servers with one server per value. The first value that does
  // not read fails the call with "invalid link header: '%s'" (see the
  // tests for what each failure shows); the servers of the values before it
  // stay filled, those after it are empty.
  [[nodiscard]] common::Status Unmarshal(const std::vector<std::string>& values);
};

// What readQuotedCredential gives: the unescaped value and the text after
// the closing quote, or not ok (value and rest then empty).
struct QuotedCredential {
  std::string Value;
  std::string_view Rest;
  bool Ok = false;
};

// Reads a quoted string at the start of `text`: `"`, characters where `\\`
// stands for a backslash and `\"` for a double quote, `"`. Any other escape,
// or no closing quote, fails.
[[nodiscard]] QuotedCredential readQuotedCredential(std::string_view text);

}  // namespace velm::protocols::whip
