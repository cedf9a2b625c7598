// Asio's TLS layer, compiled once for the whole program (Asio is built with
// BOOST_ASIO_SEPARATE_COMPILATION; common/asio_impl.cpp holds the rest).
// Every user of asio::ssl links this library (directly or through
// velm_httpclient), so that it exists only here.
#include <boost/asio/ssl/impl/src.hpp>
