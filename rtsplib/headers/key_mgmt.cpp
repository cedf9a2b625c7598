/*
 * Converts between a header value and a record holding a URL and a key management message. Both
 * directions nest the same layers: the message is packed into bytes, the bytes into base64, and
 * that into a quoted parameter.
 */
#include "rtsplib/headers/key_mgmt.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "rtsplib/headers/key_val.hpp"

namespace rivelka::headers {

common::Status KeyMgmt::Unmarshal(const base::HeaderValue& v) {
  auto text = SingleValue(v);
  if (!text) return common::Fail(text.error());
  auto kvs = KeyValParse(*text, ';');
  if (!kvs) return common::Fail(kvs.error());

  // These record that a key was present. An empty "uri" counts as given, which URL alone could not
  // tell, and the protocol is not stored at all.
  bool protocol = false;
  bool uri = false;
  for (const auto& [k, val] : *kvs) {
    if (k == "prot") {
      if (val != "mikey") return common::Fail(common::Sprintf("unsupported protocol: %v", val));
      protocol = true;
    } else if (k == "uri") {
      URL = val;
      uri = true;
    } else if (k == "data") {
      auto bytes = common::Base64Decode(val);
      if (!bytes) return common::Fail(common::Errorf("invalid data: %w", bytes.error()));
      // Decoded into a local first, so MikeyMessage is set only from a message that was read
      // completely.
      mikey::Message m;
      if (auto ok = m.Unmarshal(*bytes); !ok) return common::Fail(common::Errorf("invalid data: %w", ok.error()));
      MikeyMessage = std::move(m);
    }
  }
  // Presence is checked after the loop, so the keys may come in any order.
  if (!protocol) return common::Fail("protocol not provided");
  if (!uri) return common::Fail("URI not provided");
  if (!MikeyMessage) return common::Fail("mikey message not provided");
  return common::Ok();
}

common::Result<base::HeaderValue> KeyMgmt::Marshal() const {
  if (!MikeyMessage) return common::Fail("mikey message not provided");
  auto bytes = MikeyMessage->Marshal();
  if (!bytes) return common::Fail(bytes.error());
  return base::HeaderValue{"prot=mikey;uri=\"" + URL + "\";data=\"" + common::Base64Encode(*bytes) + "\""};
}

}  // namespace rivelka::headers
