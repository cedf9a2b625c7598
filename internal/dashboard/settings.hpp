// The settings page and the password form: which global settings the page
// may read and write, how a post of them is checked, and how a new
// dashboard password is stored.
//
//   auto req = decodeSettingsRequest(body);               // {"values": {...}, "save": bool}
//   auto verdict = settingsChanges(*req, current, notMain);
//   if (verdict.status != 200) ...                        // 400 unknown key, 409 standby
//   auto cred = passwordCredential("n3w-pass");           // "argon2:$argon2id$v=19$..."
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "internal/conf/credential.hpp"
#include "internal/defs/json.hpp"

namespace velm::dashboard {

// The shortest new password, in bytes.
inline constexpr size_t kMinPasswordLength = 4;

// The global settings that the page reads and may write, in the page's
// order (log and protocols, tunnel and address, application, alerts and
// recordings, edge, intercom and sound, NDI, Go Live, captions).
[[nodiscard]] std::span<const std::string_view> editableSettings();
[[nodiscard]] bool isEditableSetting(std::string_view key);

// The settings that each computer of a cluster keeps for itself; a
// standby computer changes these and follows the main computer in the
// rest.
[[nodiscard]] bool isLocalSetting(std::string_view key);

// A settings post: setting key to the value's JSON text as sent (white
// space inside it included), and whether the change also goes into the
// configuration file.
struct settingsRequest {
  std::map<std::string, std::string> values;
  bool save = false;
};
// Other keys are ignored; fails with the JSON reader's message.
[[nodiscard]] common::Result<settingsRequest> decodeSettingsRequest(std::string_view body);

// What a settings post changes, or why it is refused (status 400 or 409
// with the message).
struct settingsVerdict {
  std::map<std::string, std::string> changes;
  int status = 200;
  std::string error;
};

// Checks a post against the current global settings as the page sees them
// (redacted; a JSON object). `notMain` is the cluster's refusal, or none on
// the main computer and outside a cluster: a standby computer takes the
// settings it keeps for itself and refuses any other whose value differs
// from the current one, byte for byte against its compact text (unchanged
// ones are dropped). A secret that the page
// shows redacted and that comes back as the redaction mark is dropped, so
// the stored secret stays, in the running server and in the file alike.
[[nodiscard]] settingsVerdict settingsChanges(const settingsRequest& req, const defs::JSON& current,
                                              const common::Status& notMain);

// The raw members of a JSON object and the raw elements of a JSON array,
// in the bytes of the text, over a text that the JSON reader has accepted
// (a later member of the same name replaces an earlier one, as there). None
// when the text is not such an object or array after all.
[[nodiscard]] std::optional<std::map<std::string, std::string_view>> rawMembers(std::string_view s);
[[nodiscard]] std::optional<std::vector<std::string_view>> rawElements(std::string_view s);

// A password post: the current password and the new one.
struct passwordRequest {
  std::string current;
  std::string next;
};
[[nodiscard]] common::Result<passwordRequest> decodePasswordRequest(std::string_view body);

// The stored form of a new dashboard password: "argon2:" and the encoded
// argon2id hash with a random salt and libsodium's interactive limits (64
// MiB, 2 passes). Takes a fraction of a second: not on a pool thread.
[[nodiscard]] common::Result<std::string> passwordCredential(std::string_view password);

// The two argon2 computations of the dashboard, each on a thread of its
// own and one at a time in the process (each takes 64 MiB or what the
// stored hash asks for): passwordCredential, and the check of a guess
// against a credential (other forms are checked at once).
common::Task<common::Result<std::string>> hashPassword(std::string password);
common::Task<bool> checkCredential(conf::Credential credential, std::string guess);

}  // namespace velm::dashboard
