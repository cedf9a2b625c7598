/*
 * Turns an access request into an authentication request, builds the path error that callers test
 * by kind, and sums up tracks as one line of text.
 */
#include "internal/defs/path.hpp"

#include "common/format.hpp"
#include "internal/formatlabel/formatlabel.hpp"

namespace velm::defs {

auth::Request PathAccessRequest::ToAuthRequest() const {
  auth::Request r;
  r.Action = Publish ? "publish" : "read";
  r.Path = Name;
  r.Query = Query;
  r.Protocol = Proto;
  r.ID = ID;
  r.UserAgent = UserAgent;
  r.Credentials = Credentials;
  r.IP = IP;
  r.CustomVerifyFunc = CustomVerifyFunc;
  r.EnableAskCredentials = EnableAskCredentials;
  return r;
}

// The kind travels beside the text, so callers test it with Is and need not parse the message.
common::Error PathNoStreamAvailableError(std::string_view path_name) {
  return common::Error(ErrPathNoStreamAvailable, common::Sprintf("no stream is available on path '%s'", path_name));
}

namespace {

std::string Info(const std::vector<formatlabel::Label>& labels) {
  std::string joined;
  for (const auto& l : labels) {
    // The separator waits until there is text before it, so one label gives "1 track (H264)" and
    // an empty list "0 tracks ()".
    if (!joined.empty()) joined += ", ";
    joined += l;
  }
  return common::Sprintf("%d %s (%s)", labels.size(), labels.size() == 1 ? "track" : "tracks", joined);
}

}  // namespace

std::string FormatsInfo(const std::vector<std::shared_ptr<rivelka::format::Format>>& formats) {
  return Info(formatlabel::FormatsToLabels(formats));
}

// The number counts labels, not medias.
std::string MediasInfo(const std::vector<std::shared_ptr<rivelka::description::Media>>& medias) {
  return Info(formatlabel::MediasToLabels(medias));
}

}  // namespace velm::defs
