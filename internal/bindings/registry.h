// The registry of bound service methods: what the page may call, by
// identifier. Each method is bound with its package, type and method name
// and a typed adapter that turns the page's list of JSON arguments into the
// C++ parameters and the result back into JSON:
//
//   bindings::Registry registry;
//   auto bound = registry.Service(hub, "producthub", "Service")
//                    .Method("State", &producthub::Service::State)
//                    .Method("Refresh", &producthub::Service::Refresh)
//                    .Done();
//
// A leading `const context::Context&` parameter receives the call's context
// and is not passed by the page. Arguments are decoded strictly (a text is
// never a number, a number never a flag); records convert through their
// nlohmann from_json/to_json, except that a result record with an ADL
// `ToJSON` giving nlohmann::ordered_json is written in that order (records
// whose field order is part of their contract). The registry is filled on the main task before
// the window exists and is only read afterwards, so it takes no lock; bind
// nothing once calls can arrive.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "seam/errors/errors.h"

namespace bindings {

// The arguments do not fit the method: wrong count or wrong JSON type.
inline const errors::Error ErrWrongArguments = errors::New("bindings: wrong arguments");
// A second method was bound under an identifier already taken.
inline const errors::Error ErrDuplicateMethod = errors::New("bindings: method bound twice");

// Runs one bound method: the call's context and the page's argument list
// (already known to be a JSON array) give the result as JSON, or a failure.
// Results are ordered values, so that a record keeps its own field order.
using Invoker = std::function<errors::Result<nlohmann::ordered_json>(const context::Context&,
                                                                     const nlohmann::json& args)>;

struct Method {
  std::uint32_t id = 0;
  std::string text;  // "<module path>/internal/<package>.<Type>.<Method>"
  std::size_t arity = 0;  // arguments the page passes
  Invoker invoke;
};

template <class S>
class ServiceBinder;

class Registry {
 public:
  // The module path that enters every identifier; by default the build's.
  Registry();
  explicit Registry(std::string module_path);

  const std::string& module_path() const { return module_path_; }

  // Binds an adapter that takes exactly `arity` arguments (the count is
  // checked before invoke runs). Gives the method's identifier.
  errors::Result<std::uint32_t> BindRaw(std::string_view package, std::string_view type,
                                        std::string_view method, std::size_t arity,
                                        Invoker invoke);

  // Binds a member function of service; see the file comment.
  template <class S, class F>
  errors::Result<std::uint32_t> Bind(std::shared_ptr<S> service, std::string_view package,
                                     std::string_view type, std::string_view method, F fn);

  // Starts binding several methods of one service.
  template <class S>
  ServiceBinder<S> Service(std::shared_ptr<S> service, std::string package, std::string type);

  // The method with that identifier, or nullptr.
  const Method* Find(std::uint32_t id) const;
  // Every bound method in binding order.
  const std::vector<Method>& Methods() const { return methods_; }

 private:
  std::string module_path_;
  std::vector<Method> methods_;
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<errors::Result<T>> : std::true_type {
  using Value = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Value = T;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Value = T;
};

errors::Error WrongArgument(std::size_t index, std::string_view want, const nlohmann::json& got);
errors::Error WrongArgument(std::size_t index, std::string_view detail);

// Decodes one argument strictly. Throws nothing.
template <class T>
errors::Result<T> Decode(const nlohmann::json& v, std::size_t index) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return WrongArgument(index, "a flag", v);
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) return WrongArgument(index, "a whole number", v);
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return WrongArgument(index, "a number in range", v);
      }
      return static_cast<T>(u);
    }
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return WrongArgument(index, "a number in range", v);
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
        return WrongArgument(index, "a number in range", v);
      }
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
        return WrongArgument(index, "a number in range", v);
      }
    }
    return static_cast<T>(i);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return WrongArgument(index, "a number", v);
    return v.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return WrongArgument(index, "a text", v);
    return v.get<std::string>();
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = Decode<typename IsOptional<T>::Value>(v, index);
    if (!inner) return inner.error();
    return T{std::move(*inner)};
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return WrongArgument(index, "a list", v);
    T out;
    for (const auto& item : v) {
      auto decoded = Decode<typename IsVector<T>::Value>(item, index);
      if (!decoded) return decoded.error();
      out.push_back(std::move(*decoded));
    }
    return out;
  } else {
    // A record: its own from_json decides, and its exceptions stop here.
    try {
      return v.get<T>();
    } catch (const std::exception& e) {
      return WrongArgument(index, e.what());
    }
  }
}

template <class T>
concept OrderedRecord = requires(const T& value) {
  { ToJSON(value) } -> std::same_as<nlohmann::ordered_json>;
};

// Any result as JSON; to_json's exceptions stop here. A record with an
// ordered ToJSON keeps its order; anything else goes through nlohmann::json
// (keys in byte order).
template <class T>
errors::Result<nlohmann::ordered_json> Encode(const T& value) {
  try {
    if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
      return value;
    } else if constexpr (OrderedRecord<T>) {
      return ToJSON(value);
    } else {
      return nlohmann::ordered_json(nlohmann::json(value));
    }
  } catch (const std::exception& e) {
    return errors::Errorf("bindings: encode result: %s", e.what());
  }
}

template <class F>
struct MemberTraits;

#define QV_BINDINGS_MEMBER_TRAITS(QUALIFIERS)            \
  template <class S, class R, class... A>                \
  struct MemberTraits<R (S::*)(A...) QUALIFIERS> {       \
    using Service = S;                                   \
    using Return = R;                                    \
    using Args = std::tuple<A...>;                       \
  };
QV_BINDINGS_MEMBER_TRAITS()
QV_BINDINGS_MEMBER_TRAITS(const)
QV_BINDINGS_MEMBER_TRAITS(noexcept)
QV_BINDINGS_MEMBER_TRAITS(const noexcept)
#undef QV_BINDINGS_MEMBER_TRAITS

template <class Tuple>
struct TakesContext : std::false_type {};
template <class First, class... Rest>
struct TakesContext<std::tuple<First, Rest...>>
    : std::is_same<std::remove_cvref_t<First>, context::Context> {};

template <class Tuple>
struct DropFirst {
  using Type = std::tuple<>;
};
template <class First, class... Rest>
struct DropFirst<std::tuple<First, Rest...>> {
  using Type = std::tuple<Rest...>;
};

template <class R, class Call>
errors::Result<nlohmann::ordered_json> Finish(Call&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    return nlohmann::ordered_json(nullptr);
  } else if constexpr (IsResult<R>::value) {
    R result = call();
    if (!result) return result.error();
    if constexpr (std::is_void_v<typename IsResult<R>::Value>) {
      return nlohmann::ordered_json(nullptr);
    } else {
      return Encode(*result);
    }
  } else {
    return Encode(call());
  }
}

// Decodes the page's arguments (the parameters after an optional context)
// and calls fn on service.
template <class S, class F, class PageArgs, std::size_t... I>
errors::Result<nlohmann::ordered_json> Invoke(S& service, F fn, const context::Context& ctx,
                                      const nlohmann::json& args, std::index_sequence<I...>) {
  using Return = typename MemberTraits<F>::Return;
  std::tuple<errors::Result<std::remove_cvref_t<std::tuple_element_t<I, PageArgs>>>...> decoded{
      Decode<std::remove_cvref_t<std::tuple_element_t<I, PageArgs>>>(args[I], I)...};
  // The first argument that does not decode is the call's failure.
  const errors::Error* failure = nullptr;
  ((failure = (failure || std::get<I>(decoded)) ? failure : &std::get<I>(decoded).error()), ...);
  if (failure) return *failure;
  return Finish<Return>([&]() -> Return {
    if constexpr (TakesContext<typename MemberTraits<F>::Args>::value) {
      return (service.*fn)(ctx, std::move(*std::get<I>(decoded))...);
    } else {
      (void)ctx;
      return (service.*fn)(std::move(*std::get<I>(decoded))...);
    }
  });
}

}  // namespace detail

template <class S, class F>
errors::Result<std::uint32_t> Registry::Bind(std::shared_ptr<S> service, std::string_view package,
                                             std::string_view type, std::string_view method,
                                             F fn) {
  using Traits = detail::MemberTraits<F>;
  static_assert(std::is_base_of_v<typename Traits::Service, S>,
                "the method must belong to the bound service");
  using AllArgs = typename Traits::Args;
  using PageArgs = std::conditional_t<detail::TakesContext<AllArgs>::value,
                                      typename detail::DropFirst<AllArgs>::Type, AllArgs>;
  constexpr std::size_t arity = std::tuple_size_v<PageArgs>;
  if (!service) return errors::Errorf("bindings: bind %s.%s.%s: no service", package, type, method);
  Invoker invoke = [service, fn](const context::Context& ctx, const nlohmann::json& args) {
    return detail::Invoke<S, F, PageArgs>(*service, fn, ctx, args,
                                          std::make_index_sequence<std::tuple_size_v<PageArgs>>{});
  };
  return BindRaw(package, type, method, arity, std::move(invoke));
}

// Binds several methods of one service, keeping the first failure:
// Done() gives it.
template <class S>
class ServiceBinder {
 public:
  ServiceBinder(Registry& registry, std::shared_ptr<S> service, std::string package,
                std::string type)
      : registry_(registry),
        service_(std::move(service)),
        package_(std::move(package)),
        type_(std::move(type)) {}

  template <class F>
  ServiceBinder& Method(std::string_view method, F fn) {
    if (!failure_) {
      auto bound = registry_.Bind(service_, package_, type_, method, fn);
      if (!bound) failure_ = bound.error();
    }
    return *this;
  }
  errors::Result<void> Done() const {
    if (failure_) return *failure_;
    return errors::Ok();
  }

 private:
  Registry& registry_;
  std::shared_ptr<S> service_;
  std::string package_;
  std::string type_;
  std::optional<errors::Error> failure_;
};

template <class S>
ServiceBinder<S> Registry::Service(std::shared_ptr<S> service, std::string package,
                                   std::string type) {
  return ServiceBinder<S>(*this, std::move(service), std::move(package), std::move(type));
}

}  // namespace bindings
