/*
 * Builds the message text of the error records that carry values, each from that record's own
 * fields. A record's conversion to common::Error calls its Error() once and stores the result, so
 * the text is fixed at that moment and later changes to the record do not reach it.
 */
#include "rtsplib/liberrors/liberrors.hpp"

#include "common/format.hpp"

namespace rivelka::liberrors {

std::string NetAddr::String() const {
  if (IP.find(':') != std::string::npos) return common::Sprintf("[%s]:%d", IP, Port);
  return common::Sprintf("%s:%d", IP, Port);
}

std::string ErrClientInvalidState::Error() const {
  // The list prints in square brackets, separated by spaces, as in "[initial prePlay]".
  return common::Sprintf("must be in state %v, while is in state %v", AllowedList, State);
}

std::string ErrClientSessionHeaderInvalid::Error() const {
  return common::Sprintf("invalid session header: %v", Err);
}

std::string ErrClientBadStatusCode::Error() const {
  return common::Sprintf("bad status code: %d (%s)", Code, Message);
}

std::string ErrClientContentTypeUnsupported::Error() const {
  // CT is a list of values, so a single text/plain prints as '[text/plain]', brackets inside the
  // quotes.
  return common::Sprintf("unsupported Content-Type header '%v'", CT);
}

std::string ErrClientTransportHeaderInvalid::Error() const {
  return common::Sprintf("invalid transport header: %v", Err);
}

std::string ErrClientUnsupportedScheme::Error() const { return common::Sprintf("unsupported scheme: %v", Scheme); }

std::string ErrClientUnhandledMethod::Error() const { return common::Sprintf("unhandled method: %v", Method); }

std::string ErrClientRTPPacketUnknownPayloadType::Error() const {
  // PayloadType is a uint8_t, and %d prints it as a number: 97 gives "97", not a letter.
  return common::Sprintf("received RTP packet with unknown payload type: %d", PayloadType);
}

std::string ErrClientRTCPPacketTooBig::Error() const {
  return common::Sprintf("RTCP packet size (%d) is greater than maximum allowed (%d)", L, Max);
}

std::string ErrClientAuthSetup::Error() const { return common::Sprintf("unable to setup authentication: %s", Err); }

std::string ErrClientSDPInvalid::Error() const { return common::Sprintf("invalid SDP: %v", Err); }

std::string ErrServerInvalidState::Error() const {
  return common::Sprintf("must be in state %v, while is in state %v", AllowedList, State);
}

std::string ErrServerTransportHeaderInvalidMode::Error() const {
  std::string_view mode = "null";
  // The optional is tested before it is read, so an absent mode keeps "null".
  if (Mode) mode = *Mode == headers::TransportModePlay ? "play" : "record";
  return common::Sprintf("transport header contains a invalid mode (%v)", mode);
}

std::string ErrServerInvalidKeyMgmtHeader::Error() const {
  return common::Sprintf("invalid KeyMgmt header: %s", Wrapped.String());
}

std::string ErrServerSessionTornDown::Error() const { return common::Sprintf("torn down by %v", Author); }

std::string ErrServerPathHasChanged::Error() const {
  return common::Sprintf("path has changed, was '%s', now is '%s'", Prev, Cur);
}

std::string ErrServerUDPPortsAlreadyInUse::Error() const {
  return common::Sprintf("UDP ports %d and %d are already assigned to another reader with the same IP", Port,
                         Port + 1);
}

}  // namespace rivelka::liberrors
