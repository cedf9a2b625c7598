// The RTSP "Transport" header (RFC 2326 section 12.39; RFC 3711 for the
// secure profile).
//
// For now this holds the RTP profile of a transport, which media
// descriptions also carry (an m= line with "RTP/SAVP" asks for SRTP); the
// record of the whole header, its reader and its writer join it here.
#pragma once

namespace rivelka::headers {

// The RTP profile of a transport.
enum TransportProfile : int {
  TransportProfileAVP = 0,   // RTP/AVP: plain RTP (RFC 3551)
  TransportProfileSAVP = 1,  // RTP/SAVP: SRTP (RFC 3711)
};

}  // namespace rivelka::headers
