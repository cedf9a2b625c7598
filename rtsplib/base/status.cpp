#include "rtsplib/base/status.hpp"

#include <array>
#include <string_view>

namespace rivelka::base {
namespace {

constexpr std::array<StatusCode, 47> kCodes = {
    StatusContinue,
    StatusOK,
    StatusMovedPermanently,
    StatusFound,
    StatusSeeOther,
    StatusNotModified,
    StatusUseProxy,
    StatusBadRequest,
    StatusUnauthorized,
    StatusPaymentRequired,
    StatusForbidden,
    StatusNotFound,
    StatusMethodNotAllowed,
    StatusNotAcceptable,
    StatusProxyAuthRequired,
    StatusRequestTimeout,
    StatusGone,
    StatusPreconditionFailed,
    StatusRequestEntityTooLarge,
    StatusRequestURITooLong,
    StatusUnsupportedMediaType,
    StatusParameterNotUnderstood,
    StatusNotEnoughBandwidth,
    StatusSessionNotFound,
    StatusMethodNotValidInThisState,
    StatusHeaderFieldNotValidForResource,
    StatusInvalidRange,
    StatusParameterIsReadOnly,
    StatusAggregateOperationNotAllowed,
    StatusOnlyAggregateOperationAllowed,
    StatusUnsupportedTransport,
    StatusDestinationUnreachable,
    StatusDestinationProhibited,
    StatusDataTransportNotReadyYet,
    StatusNotificationReasonUnknown,
    StatusKeyManagementError,
    StatusConnectionAuthorizationRequired,
    StatusConnectionCredentialsNotAccepted,
    StatusFailureToEstablishSecureConnection,
    StatusInternalServerError,
    StatusNotImplemented,
    StatusBadGateway,
    StatusServiceUnavailable,
    StatusGatewayTimeout,
    StatusRTSPVersionNotSupported,
    StatusOptionNotSupported,
    StatusProxyUnavailable,
};

constexpr std::array<std::string_view, 47> kPhrases = {
    "Continue",
    "OK",
    "Moved Permanently",
    "Found",
    "See Other",
    "Not Modified",
    "Use Proxy",
    "Bad Request",
    "Unauthorized",
    "Payment Required",
    "Forbidden",
    "Not Found",
    "Method Not Allowed",
    "Not Acceptable",
    "Proxy Auth Required",
    "Request Timeout",
    "Gone",
    "Precondition Failed",
    "Request Entity Too Large",
    "Request URI Too Long",
    "Unsupported Media Type",
    "Parameter Not Understood",
    "Not Enough Bandwidth",
    "Session Not Found",
    "Method Not Valid In This State",
    "Header Field Not Valid for Resource",
    "Invalid Range",
    "Parameter Is Read-Only",
    "Aggregate Operation Not Allowed",
    "Only Aggregate Operation Allowed",
    "Unsupported Transport",
    "Destination Unreachable",
    "Destination Prohibited",
    "Data Transport Not Ready Yet",
    "Notification Reason Unknown",
    "Key Management Error",
    "Connection Authorization Required",
    "Connection Credentials Not Accepted",
    "Failure to Establish Secure Connection",
    "Internal Server Error",
    "Not Implemented",
    "Bad Gateway",
    "Service Unavailable",
    "Gateway Timeout",
    "RTSP Version Not Supported",
    "Option Not Supported",
    "Proxy Unavailable",
};

}  // namespace

const std::map<StatusCode, std::string>& StatusMessages() {
  static const std::map<StatusCode, std::string> table = [] {
    std::map<StatusCode, std::string> m;
    for (size_t i = 0; i < kCodes.size(); ++i) m.emplace(kCodes[i], std::string(kPhrases[i]));
    return m;
  }();
  return table;
}

}  // namespace rivelka::base
