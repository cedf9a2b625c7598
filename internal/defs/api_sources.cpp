/*
 * Generates the JSON code of the static source and forward destination records, one macro line for
 * each record type, and instantiates the list of destinations. A new record type in the header
 * needs its own line here as well.
 */
#include "internal/defs/api_sources.hpp"

#include "internal/defs/record_json.hpp"

namespace velm::defs {

VELM_API_RECORD_JSON(APIStaticSourceTypeSpecificRTSP)
VELM_API_RECORD_JSON(APIStaticSourceTypeSpecificRTMP)
VELM_API_RECORD_JSON(APIStaticSourceTypeSpecificWebRTC)
VELM_API_RECORD_JSON(APIStaticSourceTypeSpecificMoQ)
VELM_API_RECORD_JSON(APIStaticSourceTypeSpecificSRT)
VELM_API_RECORD_JSON(APIForwardDestTypeSpecificRTSP)
VELM_API_RECORD_JSON(APIForwardDestTypeSpecificRTMP)
VELM_API_RECORD_JSON(APIForwardDestTypeSpecificWebRTC)
VELM_API_RECORD_JSON(APIForwardDestTypeSpecificMoQ)
VELM_API_RECORD_JSON(APIForwardDestTypeSpecificSRT)
VELM_API_RECORD_JSON(APIStaticSource)
VELM_API_RECORD_JSON(APIForwardDest)

template struct APIList<APIForwardDest>;

}  // namespace velm::defs
