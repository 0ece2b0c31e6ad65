#pragma once
// Errors are values: every fallible operation returns Result<T> (or Status),
// never throws across a module boundary.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace dravon {

struct SidecarHttpError;  // device/types.hpp

// What happened, for code that must react to it. Set where the error is
// made; callers test the kind and never search the text, which is for people.
enum class ErrorKind {
  Other,
  Timeout,   // a deadline passed (dial, handshake, read, lock wait)
  Refused,   // the peer refused the connection
  Closed,    // the peer or the link closed
  Corrupt,   // stored or received data cannot be what it claims to be
  Invalid,   // the caller's input cannot be used
  TooLarge,  // the input passes a bound the bridge sets (values, depth, size)
};

// An error: its kind, its text (what "%v" of the error prints) and, for a
// failed terminal operation, the full SidecarHttpError record.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Error(std::string text, std::shared_ptr<const SidecarHttpError> rec)
      : text_(std::move(text)), rec_(std::move(rec)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The terminal-operation record, or nullptr for a plain error.
  const SidecarHttpError* sidecar() const { return rec_.get(); }

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string text_;
  std::shared_ptr<const SidecarHttpError> rec_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error(kind, std::move(text)));
}

}  // namespace dravon
