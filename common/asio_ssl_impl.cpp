// Asio's TLS layer, compiled once for the whole program (Asio is built with
// BOOST_ASIO_SEPARATE_COMPILATION; common/asio_impl.cpp holds the rest), so
// that every user of asio::ssl (the connections of internal/netconn, the
// HTTP client, the RTSP library) shares it.
#include <boost/asio/ssl/impl/src.hpp>
