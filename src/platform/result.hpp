// A value or the one text that says why there is none: how a piece of the back end reports a
// failure to its caller, which decides whether the text ends a command or becomes a warning.
// It sits on the lowest floor so that every part, the document readers included, returns it.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kavi {

struct Failure {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Failure f) : v_(std::move(f)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Failure> v_;
};

struct Unit {};
using Done = Result<Unit>;
inline Done done() { return Unit{}; }
inline Failure fail(std::string message) { return Failure{std::move(message)}; }

}  // namespace kavi
