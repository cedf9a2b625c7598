// Asio is compiled once, here, instead of in every file that includes it
// (BOOST_ASIO_SEPARATE_COMPILATION is set for the whole program).
#include <boost/asio/impl/src.hpp>
