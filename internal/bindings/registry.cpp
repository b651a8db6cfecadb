/*
 * Stores bound methods in a vector and finds them by identifier. Bind in the header wraps a member
 * function in an adapter and hands it to BindRaw, which computes the identifier and appends the
 * entry. The detail functions word the errors for arguments that do not decode.
 */
#include "bindings/registry.h"

#include "bindings/identifier.h"
#include "buildinfo/buildinfo.h"

namespace bindings {

Registry::Registry() : Registry(std::string(buildinfo::ModulePath)) {}

Registry::Registry(std::string module_path) : module_path_(std::move(module_path)) {}

errors::Result<std::uint32_t> Registry::BindRaw(std::string_view package, std::string_view type,
                                                std::string_view method, std::size_t arity,
                                                Invoker invoke) {
  std::string text = MethodText(module_path_, package, type, method);
  std::uint32_t id = FNV1a32(text);
  // The check comes before the append, so a refused method leaves the registry unchanged and the
  // error can name both methods.
  if (const Method* taken = Find(id)) {
    return errors::Errorf("%w: %s and %s share identifier %d", ErrDuplicateMethod, taken->text,
                          text, id);
  }
  methods_.push_back(Method{id, std::move(text), arity, std::move(invoke)});
  return id;
}

// The pointer leads into methods_, and a later BindRaw may move the entries, so do not keep it
// across bindings.
const Method* Registry::Find(std::uint32_t id) const {
  for (const Method& m : methods_) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

namespace detail {

namespace {
std::string_view KindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a flag";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "a whole number";
    case nlohmann::json::value_t::number_float: return "a number";
    case nlohmann::json::value_t::string: return "a text";
    case nlohmann::json::value_t::array: return "a list";
    case nlohmann::json::value_t::object: return "an object";
    default: return "an unknown value";
  }
}
}  // namespace

errors::Error WrongArgument(std::size_t index, std::string_view want, const nlohmann::json& got) {
  // index counts from 0 and the message from 1: index 0 is reported as "argument 1".
  return errors::Errorf("%w: argument %d: want %s, got %s", ErrWrongArguments, index + 1, want,
                        KindOf(got));
}

errors::Error WrongArgument(std::size_t index, std::string_view detail) {
  return errors::Errorf("%w: argument %d: %s", ErrWrongArguments, index + 1, detail);
}

}  // namespace detail
}  // namespace bindings
