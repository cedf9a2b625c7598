#include "internal/defs/api_sources.hpp"

#include <nlohmann/json.hpp>

namespace velm::defs {

namespace {

#define VELM_API_RECORD_JSON(type, name, key) j[key] = name;

#define VELM_API_RECORD_MARSHAL(Type, FIELDS) \
  JSON Type::MarshalJSON() const {            \
    JSON j = JSON::object();                  \
    FIELDS(VELM_API_RECORD_JSON)              \
    return j;                                 \
  }

template <typename Variant>
JSON VariantJSON(const Variant& v) {
  return std::visit(
      [](const auto& r) -> JSON {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) {
          return nullptr;
        } else {
          return r.MarshalJSON();
        }
      },
      v);
}

}  // namespace

VELM_API_RECORD_MARSHAL(APIStaticSourceTypeSpecificRTSP, VELM_API_STATIC_SOURCE_RTSP_FIELDS)
VELM_API_RECORD_MARSHAL(APIStaticSourceTypeSpecificRTMP, VELM_API_RTMP_FIELDS)
VELM_API_RECORD_MARSHAL(APIStaticSourceTypeSpecificWebRTC, VELM_API_STATIC_SOURCE_WEBRTC_FIELDS)
VELM_API_RECORD_MARSHAL(APIStaticSourceTypeSpecificMoQ, VELM_API_STATIC_SOURCE_MOQ_FIELDS)
VELM_API_RECORD_MARSHAL(APIStaticSourceTypeSpecificSRT, VELM_API_STATIC_SOURCE_SRT_FIELDS)
VELM_API_RECORD_MARSHAL(APIForwardDestTypeSpecificRTSP, VELM_API_FORWARD_DEST_RTSP_FIELDS)
VELM_API_RECORD_MARSHAL(APIForwardDestTypeSpecificRTMP, VELM_API_RTMP_FIELDS)
VELM_API_RECORD_MARSHAL(APIForwardDestTypeSpecificWebRTC, VELM_API_FORWARD_DEST_WEBRTC_FIELDS)
VELM_API_RECORD_MARSHAL(APIForwardDestTypeSpecificMoQ, VELM_API_FORWARD_DEST_MOQ_FIELDS)
VELM_API_RECORD_MARSHAL(APIForwardDestTypeSpecificSRT, VELM_API_FORWARD_DEST_SRT_FIELDS)

JSON APIStaticSource::MarshalJSON() const {
  JSON j = JSON::object();
  j["created"] = TimeJSON(Created);
  j["state"] = State;
  j["lastError"] = LastError;
  j["type"] = Type;
  j["typeSpecific"] = VariantJSON(TypeSpecific);
  return j;
}

JSON APIForwardDest::MarshalJSON() const {
  JSON j = JSON::object();
  j["id"] = ID.String();
  j["pos"] = Pos;
  j["created"] = TimeJSON(Created);
  j["state"] = State;
  j["lastError"] = LastError;
  j["outboundBytes"] = OutboundBytes;
  j["type"] = Type;
  j["typeSpecific"] = VariantJSON(TypeSpecific);
  JSON c = JSON::object();
  c["dest"] = Conf.Dest;
  c["destFingerprint"] = Conf.DestFingerprint;
  c["moqTransport"] = Conf.MoQTransport.String();
  c["whipBearerToken"] = Conf.WHIPBearerToken;
  j["conf"] = std::move(c);
  j["protocol"] = Protocol;
  return j;
}

JSON APIForwardDestList::MarshalJSON() const {
  JSON j = JSON::object();
  j["itemCount"] = ItemCount;
  j["pageCount"] = PageCount;
  JSON items = JSON::array();
  for (const auto& i : Items) items.push_back(i.MarshalJSON());
  j["items"] = std::move(items);
  return j;
}

}  // namespace velm::defs
