#include "device/types.hpp"

#include <ostream>

namespace dravon {

std::ostream& operator<<(std::ostream& os, ErrorCode c) {
  std::string_view t = codeText(c);
  return os << (t.empty() ? std::string_view("(no code)") : t);
}

SidecarHttpError sidecarError(FixedRetryCode code, std::string msg) {
  return sidecarError(code.code, std::move(msg), code.retryable());
}

SidecarHttpError sidecarError(ErrorCode code, std::string msg, bool retryable) {
  SidecarHttpError e;
  e.Code = code;
  e.Msg = std::move(msg);
  e.Retryable = retryable;
  return e;
}

dravon::Error toError(SidecarHttpError e) {
  std::string text = e.Msg;
  return dravon::Error(std::move(text), std::make_shared<const SidecarHttpError>(std::move(e)));
}

}  // namespace dravon
