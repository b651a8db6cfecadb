/*
 * Compiles a JSON Schema document into a flat list of nodes and checks JSON values against it.
 * Schema::Compile runs a Compiler, whose Add walks the document recursively and records each
 * subschema under its JSON pointer; once all are known, Resolve turns $ref texts into node
 * indexes. Schema::Validate runs a Validator, whose Check starts at node 0, follows those indexes
 * alongside the value and stops at the first violation. Unknown keywords are refused at compile
 * time, not ignored. Standard exceptions thrown on the way are turned into errors before they
 * reach the caller.
 */
#include "seam/jsonschema/jsonschema.h"

#include <re2/re2.h>

#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "seam/strictjson/strictjson.h"
#include "seam/strictjson/utf8.h"

namespace seam::jsonschema {

using Json = nlohmann::json;

namespace detail {

enum class Type { kNull, kBoolean, kObject, kArray, kNumber, kString, kInteger };

// One compiled (sub)schema. Child schemas are indexes into Compiled::nodes.
struct Node {
  std::string location;  // JSON pointer of this schema in the document
  std::optional<bool> boolean;  // a true or false schema

  // Set by Add; ref stays -1 until the second pass in Run resolves it.
  std::optional<std::string> ref_text;
  int ref = -1;

  std::vector<Type> types;  // empty: no "type"
  std::string type_text;
  // The optionals tell an absent keyword from an empty enum, which no value passes, and from a
  // const of null.
  std::optional<std::vector<Json>> enum_values;
  std::optional<Json> const_value;

  std::optional<std::size_t> min_length, max_length;
  // Shared because RE2 objects can be neither copied nor moved, while nodes move when the vector
  // grows.
  std::shared_ptr<const RE2> pattern;
  std::string pattern_text;

  std::optional<Json> minimum, maximum, exclusive_minimum, exclusive_maximum;

  std::optional<std::size_t> min_items, max_items;
  bool unique_items = false;
  std::vector<int> prefix_items;
  // -1 leaves elements past prefix_items unchecked.
  int items = -1;

  std::vector<std::string> required;
  std::vector<std::pair<std::string, int>> properties;
  // -1 allows any property not listed in properties.
  int additional = -1;
};

// Indexes rather than pointers connect the nodes, so the vector can grow during compilation and a
// $ref can form a cycle without an ownership loop.
struct Compiled {
  std::vector<Node> nodes;  // nodes[0] is the root
};

}  // namespace detail

namespace {

using detail::Compiled;
using detail::Node;
using detail::Type;

constexpr std::string_view kDraft = "https://json-schema.org/draft/2020-12/schema";
// Bounds the recursion of Add, so a deeply nested document gives an error instead of exhausting
// the stack.
constexpr int kMaxSchemaDepth = 128;
// Counts $ref steps as well as nesting, so a schema that refers to itself without descending into
// the value also ends here.
constexpr int kMaxValidationDepth = 1000;

// Keywords read and never asserted.
const std::set<std::string, std::less<>> kAnnotations = {
    "$comment", "title",    "description", "default",          "examples",        "format",
    "deprecated", "readOnly", "writeOnly", "contentEncoding", "contentMediaType", "contentSchema",
};

std::optional<Type> TypeNamed(std::string_view name) {
  if (name == "null") return Type::kNull;
  if (name == "boolean") return Type::kBoolean;
  if (name == "object") return Type::kObject;
  if (name == "array") return Type::kArray;
  if (name == "number") return Type::kNumber;
  if (name == "string") return Type::kString;
  if (name == "integer") return Type::kInteger;
  return std::nullopt;
}

std::string Pointer(std::string_view base, std::string_view token) {
  std::string out(base);
  strictjson::AppendPointerToken(out, token);
  return out;
}

// Judges by value, not by spelling: 2.0 is an integer, 2.5 is not. The finite check is needed
// because infinity equals its own floor.
bool IsIntegral(const Json& v) {
  if (v.is_number_integer()) return true;  // also unsigned
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// Compares two JSON numbers exactly where both are integers.
int CompareNumbers(const Json& a, const Json& b) {
  // Holds the whole range of both int64 and uint64, so -1 and 18446744073709551615 compare
  // correctly, where a cast to either 64-bit type would wrap one of them.
  auto as_int128 = [](const Json& v) -> __int128 {
    if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
    return static_cast<__int128>(v.get<std::int64_t>());
  };
  if (a.is_number_integer() && b.is_number_integer()) {
    __int128 x = as_int128(a);
    __int128 y = as_int128(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Reached when at least one side is a float, as for 2 and 2.5.
  auto as_ld = [&](const Json& v) -> long double {
    if (v.is_number_float()) return static_cast<long double>(v.get<double>());
    return static_cast<long double>(as_int128(v));
  };
  long double x = as_ld(a);
  long double y = as_ld(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// JSON equality as the standard defines it: numbers by value, never a
// boolean equal to a number, objects without regard to member order.
bool Equal(const Json& a, const Json& b) {
  // Must precede the type comparison, because the library gives 1 and 1.0 different types.
  if (a.is_number() && b.is_number()) return CompareNumbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!Equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding every member of a in b proves that b has no others.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !Equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// A text that is the same for exactly the values that are Equal, so that
// uniqueness is a set lookup instead of a comparison of every pair.
void Canonical(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: out += v.dump(); return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Whole floats are written as integers so that 1.0 gives the same text as 1. The bound keeps
      // the cast within uint64, whose maximum is about 1.84e19.
      if (std::floor(d) == d && std::fabs(d) < 1.8e19) {
        long double ld = d;
        // True for -0.0 too, which therefore gives 0 and not -0.
        if (ld >= 0) {
          out += std::to_string(static_cast<unsigned long long>(ld));
        } else {
          out += "-" + std::to_string(static_cast<unsigned long long>(-ld));
        }
      } else {
        char buffer[40];
        // 17 significant digits tell any two different finite doubles apart.
        std::snprintf(buffer, sizeof buffer, "%.17g", d);
        out += buffer;
      }
      return;
    }
    case Json::value_t::array:
      out += '[';
      for (const auto& e : v) {
        Canonical(e, out);
        // The comma after each element keeps [1,2] and [12] apart: they become [1,2,] and [12,].
        out += ',';
      }
      out += ']';
      return;
    case Json::value_t::object:  // std::map: keys already sorted
      out += '{';
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Dumping the key quotes and escapes it, so a key containing a colon or comma cannot
        // imitate the structure around it.
        out += Json(it.key()).dump();
        out += ':';
        Canonical(it.value(), out);
        out += ',';
      }
      out += '}';
      return;
    default: out += v.dump(); return;
  }
}

errors::Error CompileError(std::string_view location, std::string_view what) {
  return errors::Errorf("%w: at %q: %s", ErrCompile, location, what);
}

// Turns one document into a Compiled. Run hands its result away, so a Compiler serves a single
// Run.
class Compiler {
 public:
  Compiler(std::string resource_name) : resource_name_(std::move(resource_name)) {}

  errors::Result<std::shared_ptr<const Compiled>> Run(const Json& document) {
    if (document.is_object()) {
      if (auto it = document.find("$schema"); it != document.end()) {
        if (!it->is_string()) return CompileError("", "$schema is not a string");
        std::string s = it->get<std::string>();
        if (s != kDraft && s != std::string(kDraft) + "#") {
          return CompileError("", "only draft 2020-12 is supported, not " + errors::Quote(s));
        }
      }
      if (auto it = document.find("$id"); it != document.end()) {
        if (!it->is_string()) return CompileError("", "$id is not a string");
        id_ = it->get<std::string>();
        // A $id may end in #; cutting the fragment lets it compare equal to the part of a $ref
        // before its #.
        if (auto hash = id_.find('#'); hash != std::string::npos) id_.resize(hash);
      }
    }
    // The first Add takes index 0, which makes the root nodes[0].
    TRY(Add(document, "", 0, true));
    // Refs are resolved only after every schema has its index, so one may point forward, or back
    // to a schema that contains it.
    for (std::size_t i = 0; i < compiled_->nodes.size(); ++i) {
      if (!compiled_->nodes[i].ref_text) continue;
      int target = TRY(Resolve(*compiled_->nodes[i].ref_text, compiled_->nodes[i].location));
      compiled_->nodes[i].ref = target;
    }
    return std::shared_ptr<const Compiled>(std::move(compiled_));
  }

 private:
  // Compiles schema at location and gives its node index.
  errors::Result<int> Add(const Json& schema, const std::string& location, int depth, bool root = false) {
    if (depth > kMaxSchemaDepth) return CompileError(location, "schema nested too deeply");
    if (auto seen = by_location_.find(location); seen != by_location_.end()) return seen->second;
    int index = static_cast<int>(compiled_->nodes.size());
    // Reserved before the children are added, so the parent has the lower index and its own
    // location is registered while they compile.
    compiled_->nodes.emplace_back();
    compiled_->nodes[index].location = location;
    by_location_[location] = index;

    if (schema.is_boolean()) {
      compiled_->nodes[index].boolean = schema.get<bool>();
      return index;
    }
    if (!schema.is_object()) return CompileError(location, "a schema must be an object or a boolean");

    // Filled locally because the recursive Add calls below append to nodes and may move its
    // storage; a reference into it would dangle.
    Node node;
    node.location = location;
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      const std::string& key = it.key();
      const Json& value = it.value();
      const std::string at = Pointer(location, key);
      if (kAnnotations.count(key) > 0) continue;
      if (key == "$schema" || key == "$id") {
        // A nested $id would change what the refs below it are relative to, and there is one id_
        // for the whole document.
        if (!root) return CompileError(at, key + " is supported at the top level only");
        continue;
      }
      if (key == "$defs") {
        if (!value.is_object()) return CompileError(at, "$defs must be an object");
        // Definitions get nodes of their own but no link from this one; validation reaches them
        // only through a $ref.
        for (auto d = value.begin(); d != value.end(); ++d) TRY(Add(d.value(), Pointer(at, d.key()), depth + 1));
      } else if (key == "$ref") {
        if (!value.is_string()) return CompileError(at, "$ref must be a string");
        node.ref_text = value.get<std::string>();
      } else if (key == "type") {
        // A single type name is treated as a list of one.
        std::vector<Json> names = value.is_array() ? std::vector<Json>(value.begin(), value.end())
                                                   : std::vector<Json>{value};
        if (names.empty()) return CompileError(at, "type lists no type");
        for (const Json& n : names) {
          auto t = n.is_string() ? TypeNamed(n.get<std::string>()) : std::nullopt;
          if (!t) return CompileError(at, "unknown type " + n.dump());
          node.types.push_back(*t);
        }
        node.type_text = value.dump();
      } else if (key == "enum") {
        if (!value.is_array()) return CompileError(at, "enum must be an array");
        node.enum_values = std::vector<Json>(value.begin(), value.end());
      } else if (key == "const") {
        node.const_value = value;
      } else if (key == "minLength" || key == "maxLength" || key == "minItems" || key == "maxItems") {
        if (!IsIntegral(value) || value.get<double>() < 0) return CompileError(at, key + " must be a non-negative integer");
        // The double covers spellings such as 2.0. An unsigned value is then read again directly,
        // since a double cannot hold every integer above 2^53.
        auto n = static_cast<std::size_t>(value.get<double>());
        if (value.is_number_unsigned()) n = static_cast<std::size_t>(value.get<std::uint64_t>());
        if (key == "minLength") node.min_length = n;
        if (key == "maxLength") node.max_length = n;
        if (key == "minItems") node.min_items = n;
        if (key == "maxItems") node.max_items = n;
      } else if (key == "pattern") {
        if (!value.is_string()) return CompileError(at, "pattern must be a string");
        RE2::Options options;
        // RE2 would otherwise write a bad pattern to its log; the error below reports it instead.
        options.set_log_errors(false);
        auto re = std::make_shared<const RE2>(value.get<std::string>(), options);
        if (!re->ok()) return CompileError(at, "pattern does not compile: " + re->error());
        node.pattern = std::move(re);
        node.pattern_text = value.get<std::string>();
      } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" || key == "exclusiveMaximum") {
        if (!value.is_number()) return CompileError(at, key + " must be a number");
        if (key == "minimum") node.minimum = value;
        if (key == "maximum") node.maximum = value;
        if (key == "exclusiveMinimum") node.exclusive_minimum = value;
        if (key == "exclusiveMaximum") node.exclusive_maximum = value;
      } else if (key == "uniqueItems") {
        if (!value.is_boolean()) return CompileError(at, "uniqueItems must be a boolean");
        node.unique_items = value.get<bool>();
      } else if (key == "items") {
        node.items = TRY(Add(value, at, depth + 1));
      } else if (key == "prefixItems") {
        if (!value.is_array() || value.empty()) return CompileError(at, "prefixItems must be a non-empty array");
        for (std::size_t i = 0; i < value.size(); ++i) {
          node.prefix_items.push_back(TRY(Add(value[i], Pointer(at, std::to_string(i)), depth + 1)));
        }
      } else if (key == "required") {
        if (!value.is_array()) return CompileError(at, "required must be an array");
        std::set<std::string> seen;
        for (const Json& n : value) {
          if (!n.is_string() || !seen.insert(n.get<std::string>()).second) {
            return CompileError(at, "required must list distinct strings");
          }
          node.required.push_back(n.get<std::string>());
        }
      } else if (key == "properties") {
        if (!value.is_object()) return CompileError(at, "properties must be an object");
        for (auto p = value.begin(); p != value.end(); ++p) {
          node.properties.emplace_back(p.key(), TRY(Add(p.value(), Pointer(at, p.key()), depth + 1)));
        }
      } else if (key == "additionalProperties") {
        node.additional = TRY(Add(value, at, depth + 1));
      } else {
        // Refusing here keeps a constraint from being silently skipped during validation.
        return CompileError(at, "unsupported keyword " + errors::Quote(key));
      }
    }
    compiled_->nodes[index] = std::move(node);
    return index;
  }

  // Finds the node a $ref names: "#" plus a JSON pointer, optionally after
  // the schema's own $id or resource name (or a relative form of the $id).
  errors::Result<int> Resolve(const std::string& ref, const std::string& location) {
    std::size_t hash = ref.find('#');
    std::string resource = ref.substr(0, hash);
    // Without #, or with nothing after it, the pointer is empty and names the root.
    std::string fragment = hash == std::string::npos ? "" : ref.substr(hash + 1);
    if (!SameResource(resource)) return CompileError(location, "$ref to another resource " + errors::Quote(ref));
    if (!fragment.empty() && fragment[0] != '/') {
      return CompileError(location, "$ref anchors are not supported: " + errors::Quote(ref));
    }
    std::string pointer = PercentDecode(fragment);
    // The keys are locations that Add has compiled: #/$defs/size can be found, while #/$defs, the
    // container, cannot.
    if (auto found = by_location_.find(pointer); found != by_location_.end()) return found->second;
    // A pointer into the document that no keyword compiled (for example a
    // member of an unknown keyword) is not a schema location we can trust.
    return CompileError(location, "$ref " + errors::Quote(ref) + " does not name a schema");
  }

  // ref resolved against the directory of $id, when $id has one.
  std::string RelativeToId(const std::string& ref) const {
    // A reference with a scheme or a leading slash is left as it is.
    if (id_.empty() || ref.find(':') != std::string::npos || ref.starts_with("/")) return ref;
    std::size_t slash = id_.rfind('/');
    if (slash == std::string::npos) return ref;
    // With $id dir/a.json, a ref of a.json becomes dir/a.json and matches.
    return id_.substr(0, slash + 1) + ref;
  }

  bool SameResource(const std::string& resource) const {
    return resource.empty() || resource == id_ || resource == resource_name_ ||
           (!id_.empty() && RelativeToId(resource) == id_);
  }

  // Gives -1 for a character that is no hexadecimal digit; PercentDecode tests for it.
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A URI fragment names its pointer with %-escapes.
  static std::string PercentDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Both digits must exist and be valid, else the % stays as text. In /%24defs, 24 gives 2 *
      // 16 + 4 = 36, the dollar sign.
      if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
        out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
        i += 2;
        continue;
      }
      out += s[i];
    }
    return out;
  }

  std::string resource_name_;
  std::string id_;
  std::unique_ptr<Compiled> compiled_ = std::make_unique<Compiled>();
  std::map<std::string, int> by_location_;
};

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    // Matches HasType, where 2.0 counts as an integer.
    case Json::value_t::number_float: return IsIntegral(v) ? "integer" : "number";
    default: return v.is_number() ? "integer" : "unknown";
  }
}

bool HasType(const Json& v, Type t) {
  switch (t) {
    case Type::kNull: return v.is_null();
    case Type::kBoolean: return v.is_boolean();
    case Type::kObject: return v.is_object();
    case Type::kArray: return v.is_array();
    case Type::kNumber: return v.is_number();
    case Type::kString: return v.is_string();
    case Type::kInteger: return IsIntegral(v);
  }
  return false;
}

std::size_t CodePoints(const std::string& s) {
  if (auto n = strictjson::utf8::CountCodePoints(s)) return *n;
  // Not UTF-8 (a value built elsewhere): count the bytes that start a
  // character.
  std::size_t n = 0;
  // Continuation bytes look like 10xxxxxx and are skipped: C3 A9 counts as one.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Checks one instance against a compiled schema. path_ holds the tokens from the root to the value
// being checked, and violation_ the first failure. It keeps a reference to the Compiled, which
// must outlive it.
class Validator {
 public:
  explicit Validator(const Compiled& compiled) : c_(compiled) {}

  std::optional<Violation> Run(const Json& instance) {
    Check(0, instance, 0);
    return std::move(violation_);
  }

 private:
  // Returns false once a violation is recorded.
  bool Check(int index, const Json& v, int depth) {
    if (depth > kMaxValidationDepth) return Fail(c_.nodes[index], "", "instance or schema recursion too deep");
    const Node& n = c_.nodes[index];
    if (n.boolean) return *n.boolean || Fail(n, "", "no value is allowed here");

    // A $ref does not replace its neighbours: the referred schema is checked first, against the
    // same value, then the keywords beside it.
    if (n.ref >= 0 && !Check(n.ref, v, depth + 1)) return false;

    if (!n.types.empty()) {
      bool ok = false;
      for (Type t : n.types) ok = ok || HasType(v, t);
      if (!ok) return Fail(n, "type", errors::Sprintf("want %s, got %s", n.type_text, TypeName(v)));
    }
    if (n.enum_values) {
      bool ok = false;
      for (const Json& e : *n.enum_values) ok = ok || Equal(v, e);
      if (!ok) return Fail(n, "enum", "value is not one of " + Json(*n.enum_values).dump());
    }
    if (n.const_value && !Equal(v, *n.const_value)) {
      return Fail(n, "const", "value must be " + n.const_value->dump());
    }

    // The blocks from here on apply only to their own kind of value; a minLength says nothing
    // about a number, which passes.
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (n.min_length || n.max_length) {
        // Length is in code points, so a character of two bytes counts as one.
        std::size_t len = CodePoints(s);
        if (n.min_length && len < *n.min_length) {
          return Fail(n, "minLength", errors::Sprintf("length %d is less than %d", len, *n.min_length));
        }
        if (n.max_length && len > *n.max_length) {
          return Fail(n, "maxLength", errors::Sprintf("length %d is more than %d", len, *n.max_length));
        }
      }
      // PartialMatch searches anywhere in the text, so the pattern b accepts abc; matching the
      // whole text needs ^ and $ in the pattern.
      if (n.pattern && !RE2::PartialMatch(s, *n.pattern)) {
        return Fail(n, "pattern", errors::Sprintf("does not match %q", n.pattern_text));
      }
    }

    if (v.is_number()) {
      if (n.minimum && CompareNumbers(v, *n.minimum) < 0) return Fail(n, "minimum", "less than " + n.minimum->dump());
      if (n.maximum && CompareNumbers(v, *n.maximum) > 0) return Fail(n, "maximum", "more than " + n.maximum->dump());
      if (n.exclusive_minimum && CompareNumbers(v, *n.exclusive_minimum) <= 0) {
        return Fail(n, "exclusiveMinimum", "not more than " + n.exclusive_minimum->dump());
      }
      if (n.exclusive_maximum && CompareNumbers(v, *n.exclusive_maximum) >= 0) {
        return Fail(n, "exclusiveMaximum", "not less than " + n.exclusive_maximum->dump());
      }
    }

    if (v.is_array()) {
      if (n.min_items && v.size() < *n.min_items) {
        return Fail(n, "minItems", errors::Sprintf("%d items, fewer than %d", v.size(), *n.min_items));
      }
      if (n.max_items && v.size() > *n.max_items) {
        return Fail(n, "maxItems", errors::Sprintf("%d items, more than %d", v.size(), *n.max_items));
      }
      if (n.unique_items) {
        std::unordered_set<std::string> seen;
        for (std::size_t i = 0; i < v.size(); ++i) {
          std::string key;
          // Whole floats and integers share a text, so 1 and 1.0 are reported as a repeat.
          Canonical(v[i], key);
          if (!seen.insert(std::move(key)).second) {
            return Fail(n, "uniqueItems", errors::Sprintf("item %d repeats an earlier item", i));
          }
        }
      }
      for (std::size_t i = 0; i < v.size(); ++i) {
        // With two prefix schemas, elements 0 and 1 use their own and element 2 onward uses items.
        int schema = i < n.prefix_items.size() ? n.prefix_items[i] : n.items;
        if (schema < 0) continue;
        path_.push_back(std::to_string(i));
        bool ok = Check(schema, v[i], depth + 1);
        // Popped before returning, on failure as well; Fail has already copied the path.
        path_.pop_back();
        if (!ok) return false;
      }
    }

    if (v.is_object()) {
      for (const std::string& name : n.required) {
        if (!v.contains(name)) return Fail(n, "required", "missing property " + errors::Quote(name));
      }
      for (const auto& [name, schema] : n.properties) {
        auto it = v.find(name);
        // Absence is the concern of required, so a listed property that is missing passes here.
        if (it == v.end()) continue;
        path_.push_back(name);
        bool ok = Check(schema, *it, depth + 1);
        path_.pop_back();
        if (!ok) return false;
      }
      if (n.additional >= 0) {
        for (auto it = v.begin(); it != v.end(); ++it) {
          bool listed = false;
          // Only the properties of this same node count; those of a $ref target do not.
          for (const auto& p : n.properties) listed = listed || p.first == it.key();
          if (listed) continue;
          const Node& extra = c_.nodes[n.additional];
          // Reported here, at the object and with the property's name; going on to Check would
          // give just the boolean schema's general message.
          if (extra.boolean && !*extra.boolean) {
            return Fail(n, "additionalProperties", "additional property " + errors::Quote(it.key()) + " is not allowed");
          }
          path_.push_back(it.key());
          bool ok = Check(n.additional, it.value(), depth + 1);
          path_.pop_back();
          if (!ok) return false;
        }
      }
    }
    return true;
  }

  // Records the violation with both locations and returns false so that callers can return it
  // directly. An empty keyword points at the schema itself, as for a boolean schema.
  bool Fail(const Node& n, std::string_view keyword, std::string message) {
    Violation out;
    for (const auto& token : path_) strictjson::AppendPointerToken(out.instance_location, token);
    out.keyword_location = keyword.empty() ? n.location : Pointer(n.location, keyword);
    out.message = std::move(message);
    violation_ = std::move(out);
    return false;
  }

  const Compiled& c_;
  std::vector<std::string> path_;
  std::optional<Violation> violation_;
};

errors::Result<void> ValidateWith(const Compiled& compiled, const Json& instance) {
  std::optional<Violation> violation;
  // The JSON library throws when it dumps text that is not UTF-8, as building a message may
  // require; that too becomes an ErrInvalid failure.
  try {
    violation = Validator(compiled).Run(instance);
  } catch (const std::exception& e) {
    return errors::Errorf("%w: %s", ErrInvalid, e.what());
  }
  if (!violation) return errors::Ok();
  // Built before the violation is moved into the error. keyword_location is left out of the text
  // and reached through the payload.
  std::string message =
      errors::Sprintf("jsonschema: at %q: %s", violation->instance_location, violation->message);
  return errors::Typed(std::move(*violation), std::move(message), {ErrInvalid});
}

}  // namespace

errors::Result<Schema> Schema::Compile(const nlohmann::json& document, std::string_view resource_name) {
  try {
    Compiler compiler{std::string(resource_name)};
    auto compiled = TRY(compiler.Run(document));
    return Schema(std::move(compiled));
  } catch (const std::exception& e) {
    return errors::Errorf("%w: %s", ErrCompile, e.what());
  }
}

errors::Result<Schema> Schema::Compile(const nlohmann::ordered_json& document, std::string_view resource_name) {
  try {
    // Compiler and Validator work on nlohmann::json only, so an ordered document is converted
    // first; its members are then visited in sorted order.
    return Compile(nlohmann::json(document), resource_name);
  } catch (const std::exception& e) {
    return errors::Errorf("%w: %s", ErrCompile, e.what());
  }
}

errors::Result<void> Schema::Validate(const nlohmann::json& instance) const {
  return ValidateWith(*compiled_, instance);
}

errors::Result<void> Schema::Validate(const nlohmann::ordered_json& instance) const {
  // The conversion runs outside ValidateWith, so its exceptions need a handler here.
  try {
    return ValidateWith(*compiled_, nlohmann::json(instance));
  } catch (const std::exception& e) {
    return errors::Errorf("%w: %s", ErrInvalid, e.what());
  }
}

}  // namespace seam::jsonschema
