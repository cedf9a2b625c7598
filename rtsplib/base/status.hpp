// RTSP status codes and their reason phrases (RFC 2326 section 7.1.1, with
// the codes of RFC 7826 for connection credentials and key management).
//
// `StatusMessages` is the phrase table that response writing uses when a
// response carries no phrase of its own:
//
//   base::StatusMessages().at(base::StatusSessionNotFound) == "Session Not Found"
#pragma once

#include <map>
#include <string>

namespace rivelka::base {

using StatusCode = int;

inline constexpr StatusCode StatusContinue = 100;
inline constexpr StatusCode StatusOK = 200;
inline constexpr StatusCode StatusMovedPermanently = 301;
inline constexpr StatusCode StatusFound = 302;
inline constexpr StatusCode StatusSeeOther = 303;
inline constexpr StatusCode StatusNotModified = 304;
inline constexpr StatusCode StatusUseProxy = 305;
inline constexpr StatusCode StatusBadRequest = 400;
inline constexpr StatusCode StatusUnauthorized = 401;
inline constexpr StatusCode StatusPaymentRequired = 402;
inline constexpr StatusCode StatusForbidden = 403;
inline constexpr StatusCode StatusNotFound = 404;
inline constexpr StatusCode StatusMethodNotAllowed = 405;
inline constexpr StatusCode StatusNotAcceptable = 406;
inline constexpr StatusCode StatusProxyAuthRequired = 407;
inline constexpr StatusCode StatusRequestTimeout = 408;
inline constexpr StatusCode StatusGone = 410;
inline constexpr StatusCode StatusPreconditionFailed = 412;
inline constexpr StatusCode StatusRequestEntityTooLarge = 413;
inline constexpr StatusCode StatusRequestURITooLong = 414;
inline constexpr StatusCode StatusUnsupportedMediaType = 415;
inline constexpr StatusCode StatusParameterNotUnderstood = 451;
inline constexpr StatusCode StatusNotEnoughBandwidth = 453;
inline constexpr StatusCode StatusSessionNotFound = 454;
inline constexpr StatusCode StatusMethodNotValidInThisState = 455;
inline constexpr StatusCode StatusHeaderFieldNotValidForResource = 456;
inline constexpr StatusCode StatusInvalidRange = 457;
inline constexpr StatusCode StatusParameterIsReadOnly = 458;
inline constexpr StatusCode StatusAggregateOperationNotAllowed = 459;
inline constexpr StatusCode StatusOnlyAggregateOperationAllowed = 460;
inline constexpr StatusCode StatusUnsupportedTransport = 461;
inline constexpr StatusCode StatusDestinationUnreachable = 462;
inline constexpr StatusCode StatusDestinationProhibited = 463;
inline constexpr StatusCode StatusDataTransportNotReadyYet = 464;
inline constexpr StatusCode StatusNotificationReasonUnknown = 465;
inline constexpr StatusCode StatusKeyManagementError = 466;
inline constexpr StatusCode StatusConnectionAuthorizationRequired = 470;
inline constexpr StatusCode StatusConnectionCredentialsNotAccepted = 471;
inline constexpr StatusCode StatusFailureToEstablishSecureConnection = 472;
inline constexpr StatusCode StatusInternalServerError = 500;
inline constexpr StatusCode StatusNotImplemented = 501;
inline constexpr StatusCode StatusBadGateway = 502;
inline constexpr StatusCode StatusServiceUnavailable = 503;
inline constexpr StatusCode StatusGatewayTimeout = 504;
inline constexpr StatusCode StatusRTSPVersionNotSupported = 505;
inline constexpr StatusCode StatusOptionNotSupported = 551;
inline constexpr StatusCode StatusProxyUnavailable = 553;

// Shares the code of StatusDestinationProhibited and has no phrase of its own.
inline constexpr StatusCode StatusKeyManagementFailure = 463;

// The phrase of each of the 47 codes above; built on first use, never changed.
[[nodiscard]] const std::map<StatusCode, std::string>& StatusMessages();

}  // namespace rivelka::base
