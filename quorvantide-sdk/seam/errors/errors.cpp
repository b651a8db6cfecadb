/*
 * Builds immutable error nodes, searches the chains they form, and renders the messages they
 * carry. An Error points to a Node, and causes link nodes into a tree that Is walks by node
 * identity. ErrorfList lets Format write the text and collect the %w arguments in one pass, then
 * passes both to MakeNode. Sprintf shares Format but collects nothing.
 */
#include "seam/errors/errors.h"

#include <cstdio>

namespace seam::errors {

namespace detail {
// Shared by all copies of an Error and not changed once New or MakeNode has returned it, so
// references and pointers into it hold as long as some handle lives. A null payload_type marks an
// error without a typed value.
struct Node {
  std::string message;
  std::vector<Error> causes;
  bool join = false;
  std::shared_ptr<const void> payload;
  const std::type_info* payload_type = nullptr;
};
}  // namespace detail

const std::string& Error::Message() const { return node_->message; }

std::vector<Error> Error::Unwrap() const { return node_->causes; }

bool Error::IsJoin() const { return node_->join; }

// The stored pointer has lost its type, so it is given out only when the caller's type_info equals
// the recorded one; that match is what lets As cast it back.
const void* Error::PayloadFor(const std::type_info& type) const {
  if (node_->payload_type != nullptr && *node_->payload_type == type) return node_->payload.get();
  return nullptr;
}

Error New(std::string message) {
  auto node = std::make_shared<detail::Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error MakeNode(std::string message, std::vector<Error> causes, bool join,
               std::shared_ptr<const void> payload, const std::type_info* type) {
  auto node = std::make_shared<detail::Node>();
  node->message = std::move(message);
  node->causes = std::move(causes);
  node->join = join;
  node->payload = std::move(payload);
  node->payload_type = type;
  return Error(std::move(node));
}

// Depth first: err itself, then each cause in wrap order, stopping at the first match.
bool Is(const Error& err, const Error& target) {
  if (err == target) return true;
  for (const Error& cause : err.Unwrap()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

std::optional<Error> Join(const std::vector<std::optional<Error>>& errs) {
  std::vector<Error> kept;
  std::string message;
  for (const auto& e : errs) {
    if (!e) continue;
    // The separator depends on kept, not on the message, so a first error with an empty text still
    // gets its own line.
    if (!kept.empty()) message += '\n';
    message += e->Message();
    kept.push_back(*e);
  }
  if (kept.empty()) return std::nullopt;
  // A single remaining entry is wrapped too, so the result is a new node and not that entry
  // itself.
  return MakeNode(std::move(message), std::move(kept), true, nullptr, nullptr);
}

// Dereferencing is valid because two present entries leave something to keep.
Error Join(Error first, Error second) { return *Join({std::move(first), std::move(second)}); }

std::string Quote(std::string_view s) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Decode one UTF-8 sequence; invalid bytes are shown as \x escapes.
    size_t len = 1;
    uint32_t cp = c;
    bool valid = true;
    if (c >= 0x80) {
      // The lead byte's high bits give the length and its low bits start the code point: C3 A9 has
      // length 2, starts at 3 and becomes 3 << 6 | 0x29 = 0xE9.
      if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F;
      } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07;
      } else {
        valid = false;
      }
      // A sequence cut off by the end of s is rejected before the loop below could read past it.
      if (valid && i + len > s.size()) valid = false;
      for (size_t k = 1; valid && k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) valid = false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (valid) {
        // Indexed by length: the smallest code point that needs that many bytes. Overlong forms
        // such as C0 80 fail here, as do surrogates and values above 10FFFF.
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) valid = false;
      }
      if (!valid) {
        // Only the first byte is escaped; decoding resumes at the next one, so a valid character
        // after a stray byte survives.
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        ++i;
        continue;
      }
      // Printable non-ASCII passes through unchanged, except the few
      // invisible format characters Go escapes.
      if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || (cp >= 0x80 && cp < 0xA0) ||
          cp == 0xAD) {
        char buf[16];
        std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", cp);
        out += buf;
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

namespace {

std::string PlainText(const Arg::Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Error& e) const { return e.Message(); }
  };
  return std::visit(Visitor{}, v);
}

std::string TypeName(const Arg::Value& v) {
  switch (v.index()) {
    case 0: return "string";
    case 1: return "int64";
    case 2: return "uint64";
    case 3: return "float64";
    case 4: return "bool";
    default: return "error";
  }
}

std::string Number(const Arg::Value& v, char verb, bool zero, int width) {
  std::string digits;
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    negative = *i < 0;
    // Adding 1 before negating keeps the smallest int64 in range: -2^63 gives 2^63 - 1, and the
    // missing 1 is added back unsigned.
    magnitude = negative ? static_cast<std::uint64_t>(-(*i + 1)) + 1 : static_cast<std::uint64_t>(*i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    magnitude = *u;
  } else if (verb == 'x' || verb == 'X') {
    // Hex of a text: its bytes.
    const char* hex = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    for (unsigned char c : PlainText(v)) {
      digits += hex[c >> 4];
      digits += hex[c & 0xF];
    }
    return digits;
  } else {
    // A value that is not an integer is shown with its type under %d, as in %!d(string=x).
    return "%!" + std::string(1, verb) + "(" + TypeName(v) + "=" + PlainText(v) + ")";
  }
  if (magnitude == 0) digits = "0";
  const char* hex = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  unsigned base = (verb == 'x' || verb == 'X') ? 16 : 10;
  while (magnitude > 0) {
    digits.insert(digits.begin(), hex[magnitude % base]);
    magnitude /= base;
  }
  // The sign counts toward the width. For %03d and -4 the pad is 3 - 1 - 1 = 1, giving 04 and then
  // -04.
  int pad = width - static_cast<int>(digits.size()) - (negative ? 1 : 0);
  if (pad > 0) digits.insert(0, static_cast<size_t>(pad), zero ? '0' : ' ');
  if (negative) {
    if (zero) {
      digits.insert(0, "-");
    } else {
      // With space padding the sign goes next to the first digit, after the spaces.
      size_t first = digits.find_first_not_of(' ');
      digits.insert(first, "-");
    }
  }
  return digits;
}

// Copies text and replaces each verb by the next argument; a mismatch of verbs and arguments shows
// up in the output instead of failing. wrapped may be null, and then %w only prints.
std::string Format(std::string_view format, std::initializer_list<Arg> args,
                   std::vector<Error>* wrapped) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool zero = false;
    int width = 0;
    if (format[i] == '0') {
      zero = true;
      ++i;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = width * 10 + (format[i] - '0');
      ++i;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg::Value& v = next->value();
    ++next;
    switch (verb) {
      case 'w':
        // Only an Error argument can enter the chain; another type under %w is just printed.
        if (const auto* e = std::get_if<Error>(&v); e != nullptr && wrapped != nullptr) {
          wrapped->push_back(*e);
        }
        out += PlainText(v);
        break;
      case 'v':
      case 's':
        // Only integers under %v go through Number and honour the zero flag; the rest is padded
        // with spaces.
        if (width > 0 || zero) {
          std::string text = (v.index() == 1 || v.index() == 2) && verb == 'v'
                                 ? Number(v, 'd', zero, width)
                                 : PlainText(v);
          if (static_cast<int>(text.size()) < width)
            text.insert(0, static_cast<size_t>(width) - text.size(), ' ');
          out += text;
        } else {
          out += PlainText(v);
        }
        break;
      case 'q': out += Quote(PlainText(v)); break;
      case 'd':
      case 'x':
      case 'X': out += Number(v, verb, zero, width); break;
      case 'T': out += TypeName(v); break;
      default:
        out += "%!";
        out += verb;
        out += "(" + PlainText(v) + ")";
    }
  }
  if (next != args.end()) {
    out += "%!(EXTRA";
    for (; next != args.end(); ++next) out += " " + PlainText(next->value());
    out += ")";
  }
  return out;
}

}  // namespace

std::string Sprintf(std::string_view format, std::initializer_list<Arg> args) {
  return Format(format, args, nullptr);
}

Error ErrorfList(std::string_view format, std::initializer_list<Arg> args) {
  std::vector<Error> wrapped;
  std::string message = Format(format, args, &wrapped);
  return MakeNode(std::move(message), std::move(wrapped), false, nullptr, nullptr);
}

}  // namespace seam::errors
