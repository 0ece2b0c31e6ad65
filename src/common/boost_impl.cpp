// The one translation unit that holds the compiled parts of Asio, Asio's SSL
// layer and Beast (separate-compilation mode keeps the rest of the build fast).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
