#pragma once
// One client connection of the HTTP server (http.hpp): requests read under
// the bounds of Limits, the service's gate and handler, the answers written
// under their own deadlines. The server's accept loop hands it each socket.
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "api/http.hpp"
#include "api/http_strangers.hpp"
#include "api/http_turns.hpp"

namespace dravon::http {

// Serves `socket` on its executor until the client or a bound ends the
// connection; `strangers` counts it until it presents the key, and its
// requests that the gate says wait for a turn take one from `turns`.
void serveConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Service> service,
                     const Limits& limits, std::shared_ptr<Strangers> strangers, std::shared_ptr<Turns> turns);

}  // namespace dravon::http
