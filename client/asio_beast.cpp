// The compiled parts of Boost.Asio and Boost.Beast, built once here for
// every program of the project instead of in each file that uses them: the
// targets that link kv_asio get BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, so their own files only declare them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
