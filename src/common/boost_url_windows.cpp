// Boost.URL's compiled part. On Linux it comes from the system's library
// (Boost::url); the Windows build has no such library and compiles it here,
// once, next to Asio and Beast in dravon_boost.
#include <boost/url/src.hpp>
