#pragma once
// Errors are values: every fallible operation returns Result<T> (or Status),
// never throws across a module boundary.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace dravon {

struct SidecarHttpError;  // device/types.hpp

// An error: its text (what "%v" of the error prints) and, for a failed
// terminal operation, the full SidecarHttpError record.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::shared_ptr<const SidecarHttpError> rec)
      : text_(std::move(text)), rec_(std::move(rec)) {}

  const std::string& text() const { return text_; }
  // The terminal-operation record, or nullptr for a plain error.
  const SidecarHttpError* sidecar() const { return rec_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const SidecarHttpError> rec_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace dravon
