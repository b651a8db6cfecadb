// Errors as values, shared by the SDK and the program.
//
// An Error is an immutable, cheaply copied handle. Identity is the handle's
// node: a sentinel declared once (`inline const Error ErrBusy = New(...)`)
// is found again with Is() anywhere in a wrap chain or a join. Errorf with
// "%w" keeps the argument in the chain; "%v" and "%s" copy only its text.
// Typed errors carry a value that As<T>() recovers through the same chain.
// Callers classify by identity, never by message text.
//
//   inline const errors::Error ErrTampered = errors::New("catalog tampered");
//   return errors::Errorf("hubupdate: read %q: %w", path, ErrTampered);
//   if (errors::Is(result.error(), ErrTampered)) { ... }
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace seam::errors {

class Error;

namespace detail {
struct Node;
}

class Error {
 public:
  // The full message, as Go's err.Error() would give it.
  const std::string& Message() const;
  // The errors this one wraps directly (one for a single "%w", several for
  // several "%w" or a join).
  std::vector<Error> Unwrap() const;
  bool IsJoin() const;

  // Identity: the same node, not the same text.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // For typed errors; see Typed() and As().
  const void* PayloadFor(const std::type_info& type) const;

 private:
  friend Error New(std::string message);
  friend Error MakeNode(std::string message, std::vector<Error> causes, bool join,
                        std::shared_ptr<const void> payload, const std::type_info* type);
  explicit Error(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const detail::Node> node_;
};

// A plain error with its own identity; use for sentinels.
Error New(std::string message);

// Low-level constructor used by Errorf, Join and Typed.
Error MakeNode(std::string message, std::vector<Error> causes, bool join,
               std::shared_ptr<const void> payload, const std::type_info* type);

// Is reports whether target is err or is anywhere in err's wrap chains.
bool Is(const Error& err, const Error& target);

// As finds the first typed error of type T in the chains (depth first, in
// wrap order) and gives a pointer into it, or nullptr.
template <class T>
const T* As(const Error& err);

// Typed makes an error that carries value; its message is message, and it
// wraps causes (for example the sentinel it should also match).
template <class T>
Error Typed(T value, std::string message, std::vector<Error> causes = {}) {
  auto payload = std::make_shared<const T>(std::move(value));
  return MakeNode(std::move(message), std::move(causes), false, std::move(payload), &typeid(T));
}

// Join combines several errors; its message is their messages, one per line.
// Empty entries are skipped; no entries left gives nullopt.
std::optional<Error> Join(const std::vector<std::optional<Error>>& errs);
Error Join(Error first, Error second);

// One formatting argument. Strings, numbers, booleans, paths and errors.
class Arg {
 public:
  Arg(const char* s) : v_(std::string(s ? s : "")) {}
  Arg(std::string s) : v_(std::move(s)) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(const std::filesystem::path& p) : v_(p.string()) {}
  Arg(bool b) : v_(b) {}
  Arg(double d) : v_(d) {}
  Arg(Error e) : v_(std::move(e)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Arg(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }

  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Error>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Sprintf formats with the verbs the messages use: %v %s %q %d %x %X %T %w
// (as %v here), %% and a width or zero flag for numbers ("%02d").
std::string Sprintf(std::string_view format, std::initializer_list<Arg> args);
template <class... A>
std::string Sprintf(std::string_view format, A&&... args) {
  return Sprintf(format, {Arg(std::forward<A>(args))...});
}

// Errorf formats like Sprintf; every "%w" argument stays in the chain.
Error ErrorfList(std::string_view format, std::initializer_list<Arg> args);
template <class... A>
Error Errorf(std::string_view format, A&&... args) {
  return ErrorfList(format, {Arg(std::forward<A>(args))...});
}

// Quote gives s in double quotes with Go-style escapes (the "%q" verb).
std::string Quote(std::string_view s);

template <class T>
const T* As(const Error& err) {
  if (const void* p = err.PayloadFor(typeid(T))) return static_cast<const T*>(p);
  for (const Error& cause : err.Unwrap()) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

// Result<T> is std::expected<T, Error>, marked [[nodiscard]] so that a
// dropped failure is a warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
  // A failure converts implicitly so that `return err;` reads naturally.
  Result(Error e) : Base(std::unexpect, std::move(e)) {}
};

// Ok() is the success value of Result<void>.
inline Result<void> Ok() { return {}; }

// Err gives the failure of a Result as an optional, for joining.
template <class T>
std::optional<Error> ErrOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace seam::errors

// The program and the SDK both say errors::Error.
namespace errors = seam::errors;

// TRY(expr): evaluates a Result; on failure returns its error from the
// enclosing function, otherwise yields the value.
#define TRY(...)                                                  \
  ({                                                              \
    auto qv_try_result_ = (__VA_ARGS__);                          \
    if (!qv_try_result_) return std::move(qv_try_result_).error(); \
    std::move(qv_try_result_).value();                            \
  })
