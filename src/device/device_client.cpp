#include "device/device_client.hpp"

#include "device/ws_link.hpp"

namespace dravon {

DeviceClient::DeviceClient(boost::asio::any_io_executor ex, Store* store, device::Timings t)
    : opSlot(ex), wake(ex), store(store), connMu(ex), ledger(store), ex_(ex), t_(t) {
  loadSales();
}

DeviceClient::~DeviceClient() {
  if (conn) conn->close();
}

}  // namespace dravon

namespace dravon::device {

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace dravon::device
