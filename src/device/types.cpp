#include "device/types.hpp"

namespace dravon {

dravon::Error toError(SidecarHttpError e) {
  std::string text = e.Msg;
  return dravon::Error(std::move(text), std::make_shared<const SidecarHttpError>(std::move(e)));
}

}  // namespace dravon
