#pragma once
// Finding the terminal: it is recognised by the identity of its certificate
// (see pinning.hpp), never by its address alone. This module reads the
// identity behind an address, searches the PC's networks for the paired
// terminal, finds a terminal in pairing mode on a USB link, and holds the
// small helpers for connection kinds, reconnect URLs and hint texts.
//
// The network functions are coroutines on the caller's executor; none keeps
// state. The network list comes from `nets`: the caller passes the lister
// it was given (DeviceClient::nets: listLocalNets unless a test hands in
// another), so that no search bypasses the one a test injected.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.hpp"
#include "device/types.hpp"
#include "store/paired_device.hpp"
#include "net/netif.hpp"

namespace dravon {

inline constexpr std::chrono::seconds kProbeTimeout{3};  // connect + TLS handshake

// "usb", "wifi", or empty for anything else (the empty text included).
std::string normalizeConnection(std::string_view text);

// The terminal's address as a user typed it (already trimmed), checked: an
// IPv4 or IPv6 address (IPv6 also in brackets, as in a URL) or a host name.
// Returns it in plain form (IPv6 without brackets); empty stays empty.
// Anything else (a port, a path, a scheme, a zone, blanks or control
// characters inside) fails with ErrorKind::Invalid and a text for the user.
Result<std::string> typedHost(std::string_view typed);

// Whether DRAVON_AUTO_LOCATE allows automatic locating; read at every call.
bool autoLocateEnabled();

// Connects to `address` (host:port), runs the TLS handshake with the
// pinned-root check of `rootPEM` and returns the identity of the
// certificate presented. Sends nothing beyond the handshake.
boost::asio::awaitable<Result<std::string>> probeIdentity(std::string address, std::string rootPEM);

// The first of `addresses` (probed one after another) whose identity is
// `identity`, or empty text.
boost::asio::awaitable<std::string> findByIdentity(std::vector<std::string> addresses, std::string rootPEM,
                                                   std::string identity);

// Where the paired terminal answers now: its host, or an error.
boost::asio::awaitable<Result<std::string>> locateDevice(PairedDevice record, NetLister nets);

// The same for a pairing whose identity is not pinned yet: only a single USB
// link gateway whose certificate chains to the pinned root qualifies. Two
// adapters whose gateways share one address are two links: neither qualifies.
boost::asio::awaitable<Result<std::string>> locateUnpinnedUSB(PairedDevice record, std::vector<localNet> nets,
                                                              int port);

// The entry's gateway in dotted form when it lies inside the entry's network
// and is not the entry's own address; otherwise empty text.
std::string linkGateway(const localNet& entry);

// The host of a terminal in pairing mode on a USB link (pairing without a
// typed address). Errors are coded SidecarHttpError values. Each adapter is
// one candidate per host it finds, so two cables are "several devices" even
// when both terminals use the same address.
boost::asio::awaitable<Result<std::string>> findPairingHost(int port, NetLister nets);

// A Turkish text telling the user what to check when the terminal is not
// reached.
std::string connectHint(const PairedDevice& record, const NetLister& nets);

// True for a refused connection: the operating system's error code; for an
// error value its kind, or, for an error that came as text only (a
// library's), a text that says so (the Windows wording included).
bool isConnRefused(const boost::system::error_code& ec);
bool isConnRefused(const Error& err);

// The URL with its host replaced, its port (if any), scheme, path and query
// kept. Fails with "invalid reconnectUrl %q" when the URL does not parse or
// has no host.
Result<std::string> withHost(std::string_view url, std::string_view host);

// The URL's host without port and brackets; empty when it does not parse.
std::string urlHostname(std::string_view url);

// The URL's port; 3000 when the URL does not parse or has no numeric port.
int urlPort(std::string_view url);

}  // namespace dravon
