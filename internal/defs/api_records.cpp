/*
 * Generates the code of the control API records in one place: the list templates are instantiated
 * first, then each record gets its JSON code from its field table.
 */
#include "internal/defs/api_records.hpp"

#include "internal/defs/record_json.hpp"

namespace velm::defs {

// These are the records with a list alias in the header; the others are answered singly or nested.
template struct APIList<APIRTSPConn>;
template struct APIList<APIRTSPSession>;
template struct APIList<APIRTMPConn>;
template struct APIList<APIHLSMuxer>;
template struct APIList<APIHLSSession>;
template struct APIList<APISRTConn>;
template struct APIList<APIWebRTCSession>;
template struct APIList<APIMoQSession>;
template struct APIList<APIRecording>;

VELM_API_RECORD_JSON(APIRTSPConn)
VELM_API_RECORD_JSON(APIRTSPSession)
VELM_API_RECORD_JSON(APIRTMPConn)
VELM_API_RECORD_JSON(APIHLSMuxer)
VELM_API_RECORD_JSON(APIHLSSession)
VELM_API_RECORD_JSON(APISRTStats)
VELM_API_RECORD_JSON(APISRTConn)
VELM_API_RECORD_JSON(APIWebRTCSession)
VELM_API_RECORD_JSON(APIMoQSession)
VELM_API_RECORD_JSON(APIInfo)
VELM_API_RECORD_JSON(APIOK)
VELM_API_RECORD_JSON(APIError)
VELM_API_RECORD_JSON(APIRecordingSegment)
VELM_API_RECORD_JSON(APIRecording)

}  // namespace velm::defs
