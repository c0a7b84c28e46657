// A value or the one text that says why there is none: how a piece of the back end reports a
// failure to its caller, which decides whether the text ends a command or becomes a warning.
// It sits on the lowest floor so that every part, the document readers included, returns it.
//
// A piece whose callers word each kind of failure their own way (an archive entry that is
// missing, too large or unreadable; the step of an atomic write that failed, with the system's
// error code) names a failure type of its own; everything else keeps the plain one. `error()`
// is there only for a failure type with a `message`.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kavi {

struct Failure {
  std::string message;
};

template <class T, class F = Failure>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(F f) : v_(std::in_place_index<1>, std::move(f)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).message; }
  const F& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, F> v_;
};

struct Unit {};
using Done = Result<Unit>;
inline Done done() { return Unit{}; }
inline Failure fail(std::string message) { return Failure{std::move(message)}; }

}  // namespace kavi
