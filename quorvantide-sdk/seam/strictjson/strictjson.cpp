/*
 * Parses JSON text in one forward pass and reports the first fault with its offset and JSON
 * pointer. Reader is a state machine over an explicit stack that sends events to a sink: Builder
 * assembles nlohmann values from them, NullSink drops them when only a check is wanted. While
 * reading, it keeps pointer_ at the current value, which the policy's filters, the recorded spans
 * and the faults all use. MakeError turns a fault into an error with its sentinels. The value,
 * spans and end offset are taken from builder and reader only after a run without fault.
 */
#include "seam/strictjson/strictjson.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <unordered_set>
#include <utility>

#include "seam/strictjson/utf8.h"

namespace seam::strictjson {

namespace {

// The highest max_depth a policy may ask for; the lowest is 1.
constexpr int kMaxDepthLimit = 1000;
constexpr std::uint32_t kReplacement = 0xFFFD;

// Exactly the four space characters of JSON, so a form feed or vertical tab between tokens is a
// syntax fault.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void FoldASCII(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The value a well-formed JSON number outside the range of a double
// saturates to: its sign times infinity when its first significant digit
// stands at 10^1 or above, else (it is below the smallest double) 0.
double Saturated(std::string_view number) {
  bool negative = number.starts_with('-');
  if (negative) number.remove_prefix(1);
  std::size_t e = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    bool minus = digits.starts_with('-');
    if (minus || digits.starts_with('+')) digits.remove_prefix(1);
    for (char d : digits) {
      // Saturates far beyond any double's exponent.
      exponent = std::min<std::int64_t>(exponent * 10 + (d - '0'), std::int64_t{1} << 40);
    }
    if (minus) exponent = -exponent;
  }
  std::size_t point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  std::int64_t magnitude = 0;
  if (whole != "0") {
    // The power of ten of the first digit: "12.5e400" has two whole digits, so 2 - 1 + 400 = 401,
    // which saturates to infinity.
    magnitude = static_cast<std::int64_t>(whole.size()) - 1 + exponent;
  } else {
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    std::size_t first = fraction.find_first_not_of('0');
    if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
    // Counts the zeros after the point: "0.001e-400" has first = 2, so -2 - 1 - 400 = -403, which
    // saturates to 0.
    magnitude = -static_cast<std::int64_t>(first) - 1 + exponent;
  }
  // The sign of the magnitude is enough because the number is already known to lie outside the
  // range of a double, so it is never close to 1.
  double value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -value : value;
}

// Shows printable ASCII in quotes and other bytes in hex, so a line feed appears as "byte 0x0a"
// and cannot break up the message.
std::string Printable(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return errors::Sprintf("%q", std::string(1, c));
  return errors::Sprintf("byte 0x%02x", static_cast<unsigned>(u));
}

// For {"x":{"a":1,"a":2}} with duplicates refused the message is: strictjson: duplicate key "a" at
// offset 12 ("/x"). The pointer names the object that holds the repeat.
errors::Error MakeError(ReadError detail) {
  std::string message = "strictjson: " + detail.detail;
  std::vector<errors::Error> causes;
  switch (detail.kind) {
    case Kind::kSyntax: causes = {ErrSyntax}; break;
    // Wraps ErrSyntax too, so callers that test only for a syntax error also catch bad UTF-8.
    case Kind::kInvalidUTF8: causes = {ErrInvalidUTF8, ErrSyntax}; break;
    case Kind::kDepth: causes = {ErrDepth}; break;
    case Kind::kDuplicateKey: causes = {ErrDuplicateKey}; break;
    case Kind::kUnknownKey: causes = {ErrUnknownKey}; break;
    case Kind::kWrongType: causes = {ErrWrongType}; break;
    case Kind::kTrailing:
      causes = {ErrTrailing};
      // A second value such as "{} {}" is only trailing content, while "{} x" is malformed text as
      // well and matches both sentinels.
      if (!detail.trailing_token) causes.push_back(ErrSyntax);
      break;
  }
  message += errors::Sprintf(" at offset %d", detail.offset);
  if (!detail.pointer.empty()) message += errors::Sprintf(" (%q)", detail.pointer);
  // Detail is moved last because the message and the causes are read from it above.
  return errors::Typed(std::move(detail), std::move(message), std::move(causes));
}

// Scalar values as the lexer gives them to a sink.
struct Number {
  // Says which of i, u and f holds the value; the others keep their zero. LexNumber uses i for
  // integers with a minus sign and u for those without.
  enum class Type { kInteger, kUnsigned, kFloat } type = Type::kInteger;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

// Builds nlohmann values without recursion: one frame per open container.
template <class Json>
class Builder {
 public:
  // A container stays in its own frame while it is filled and reaches its parent only in End().
  void BeginObject() { frames_.push_back(Frame{Json::object(), {}}); }
  void BeginArray() { frames_.push_back(Frame{Json::array(), {}}); }
  void Key(std::string key) { frames_.back().key = std::move(key); }
  // Called for a repeated key under last-wins, before its value arrives.
  void ReplaceNext() { frames_.back().replace = true; }
  void String(std::string s) { Put(Json(std::move(s))); }
  void Bool(bool b) { Put(Json(b)); }
  void Null() { Put(Json(nullptr)); }
  void Num(const Number& n) {
    switch (n.type) {
      case Number::Type::kInteger: Put(Json(static_cast<typename Json::number_integer_t>(n.i))); break;
      case Number::Type::kUnsigned: Put(Json(static_cast<typename Json::number_unsigned_t>(n.u))); break;
      case Number::Type::kFloat: Put(Json(static_cast<typename Json::number_float_t>(n.f))); break;
    }
  }
  // The value is moved out before the pop destroys its frame; Put() then sees the parent on top,
  // or no frame at all for the outermost container.
  void End() {
    Json done = std::move(frames_.back().value);
    frames_.pop_back();
    Put(std::move(done));
  }
  // Moves the result out, so call it once, after a run without fault; before the outermost value
  // is complete there is only a null here.
  Json Take() { return std::move(result_); }

 private:
  // The key and the replace flag belong to the member whose value is still to come. They wait in
  // the parent's frame while a nested container is built above it.
  struct Frame {
    Json value;
    std::string key;
    bool replace = false;
  };

  // Takes a finished value to its place: the result when no container is open, the end of an
  // array, or the member named by the frame's key.
  void Put(Json v) {
    if (frames_.empty()) {
      result_ = std::move(v);
      return;
    }
    Frame& f = frames_.back();
    if (f.value.is_array()) {
      f.value.template get_ref<typename Json::array_t&>().push_back(std::move(v));
      return;
    }
    auto& object = f.value.template get_ref<typename Json::object_t&>();
    if (f.replace) {
      f.replace = false;
      // Assigning through the existing entry keeps its position in an ordered object:
      // {"a":1,"b":2,"a":3} gives a = 3, still before b.
      object[f.key] = std::move(v);
      return;
    }
    // Keys are known to be new here: the reader tracks them itself, so the
    // linear search of an ordered object is skipped.
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
      using Container = typename Json::object_t::Container;
      static_cast<Container&>(object).emplace_back(std::move(f.key), std::move(v));
    } else {
      object.emplace(std::move(f.key), std::move(v));
    }
  }

  std::vector<Frame> frames_;
  Json result_;
};

// Reads without building anything.
class NullSink {
 public:
  // Reader calls its sink by member name through a template parameter, so an event added to
  // Builder and used in Reader needs a counterpart here.
  void BeginObject() {}
  void BeginArray() {}
  void Key(std::string) {}
  void ReplaceNext() {}
  void String(std::string) {}
  void Bool(bool) {}
  void Null() {}
  void Num(const Number&) {}
  void End() {}
};

// Holds text, policy and sink without copying them, so all three must outlive it. An instance
// serves one run: position, stack and pointer are not reset.
template <class Sink>
class Reader {
 public:
  Reader(std::string_view text, const Policy& policy, Sink& sink) : text_(text), policy_(policy), sink_(sink) {
    for (const auto& p : policy.spans) span_wanted_.insert(p);
  }

  std::optional<ReadError> Run() {
    try {
      return RunUnguarded();
    } catch (const std::exception& e) {
      // Only allocation can throw here; report it rather than let it cross.
      return Fault(Kind::kSyntax, pos_, std::string("cannot read JSON: ") + e.what());
    }
  }

  std::map<std::string, Span, std::less<>> TakeSpans() { return std::move(spans_); }
  // The offset where reading stopped. White space after the value is already skipped by then, so
  // "{} {}" read with Trailing::kLeave gives 3, not 2.
  std::size_t end() const { return pos_; }

  // Only the check of what follows end, as Run would make it.
  std::optional<ReadError> RunTrailing(std::size_t end) {
    // An end beyond the text is treated as the end of the text, which counts as nothing trailing.
    pos_ = std::min(end, text_.size());
    SkipSpace();
    return TrailingFrom();
  }

 private:
  // What may stand at pos_ next. The two "first" states exist so that a closing bracket is
  // accepted right after the opening one but not after a comma: "[]" reads and "[1,]" is refused.
  enum class Expect { kValue, kFirstValueOrEnd, kFirstKeyOrEnd, kKey, kColon, kCommaOrEnd };

  struct Frame {
    bool object = false;
    std::size_t pointer_length = 0;  // pointer_ length of the container itself
    std::size_t index = 0;           // next element index (arrays)
    std::size_t span_start = 0;
    bool span = false;
    std::unordered_set<std::string> keys;  // keys seen so far (objects)
  };

  std::optional<ReadError> RunUnguarded() {
    // ReadAs and Check refuse such a policy before they get here, with ErrPolicy instead of a
    // syntax fault.
    if (policy_.max_depth < 1 || policy_.max_depth > kMaxDepthLimit) {
      return Fault(Kind::kSyntax, 0, "invalid policy");
    }
    Expect expect = Expect::kValue;
    for (;;) {
      SkipSpace();
      switch (expect) {
        case Expect::kValue:
        case Expect::kFirstValueOrEnd: {
          if (expect == Expect::kFirstValueOrEnd && Peek() == ']') {
            ++pos_;
            if (auto f = CloseContainer()) return f;
            expect = Expect::kCommaOrEnd;
            break;
          }
          // An array element gets its index as pointer token before it is read, so faults and
          // filters see its own pointer. An object member got its token with the key, and the
          // outermost value has none.
          if (!stack_.empty() && !stack_.back().object) {
            AppendIndex(stack_.back().index++);
          }
          if (auto f = Value()) return f;
          break;
        }
        case Expect::kFirstKeyOrEnd:
        case Expect::kKey: {
          if (expect == Expect::kFirstKeyOrEnd && Peek() == '}') {
            ++pos_;
            if (auto f = CloseContainer()) return f;
            expect = Expect::kCommaOrEnd;
            break;
          }
          // The flag separates {1: 2}, where a value begins in place of the key, from {a: 2},
          // which is plain bad text; ReadRecord words the two differently.
          if (Peek() != '"') {
            ReadError e = Unexpected("an object key");
            e.non_string_key = BeginsValue(Peek());
            return e;
          }
          std::size_t key_offset = pos_;
          std::string key;
          if (auto f = LexString(key)) return f;
          // Folding comes before the filter, the duplicate check and the sink. Under kFoldASCII,
          // {"A":1,"a":2} therefore repeats a key, the built object holds "a", and an allow_key
          // filter must list its keys in lower case.
          if (policy_.keys == KeyCase::kFoldASCII) FoldASCII(key);
          Frame& frame = stack_.back();
          // pointer_ is the object's own pointer here.
          if (policy_.allow_key && !policy_.allow_key(pointer_, key)) {
            ReadError e = Fault(Kind::kUnknownKey, key_offset, errors::Sprintf("unknown key %q", key));
            e.key = key;
            return e;
          }
          if (!frame.keys.insert(key).second) {
            if (policy_.duplicates == Duplicates::kRefuse) {
              ReadError e = Fault(Kind::kDuplicateKey, key_offset, errors::Sprintf("duplicate key %q", key));
              e.key = key;
              return e;
            }
            // Tells the sink to overwrite; without it, Builder would treat the key as new and an
            // ordered object would hold it twice.
            sink_.ReplaceNext();
          }
          // Must precede the move of key into the sink on the next line.
          AppendPointerToken(pointer_, key);
          sink_.Key(std::move(key));
          expect = Expect::kColon;
          break;
        }
        case Expect::kColon:
          if (Peek() != ':') return Unexpected("\":\" after an object key");
          ++pos_;
          expect = Expect::kValue;
          break;
        case Expect::kCommaOrEnd: {
          // With no container open the outermost value is complete, so this return ends the run,
          // and nullopt means success.
          if (stack_.empty()) return Trailing();
          Frame& frame = stack_.back();
          char c = Peek();
          if (c == ',') {
            ++pos_;
            expect = frame.object ? Expect::kKey : Expect::kValue;
          } else if (c == (frame.object ? '}' : ']')) {
            ++pos_;
            // The state stays kCommaOrEnd, since a closed container is itself a finished value of
            // its parent.
            if (auto f = CloseContainer()) return f;
          } else {
            return Unexpected(frame.object ? "\",\" or \"}\"" : "\",\" or \"]\"");
          }
          break;
        }
      }
      if (expect == Expect::kValue || expect == Expect::kFirstValueOrEnd) {
        // Value() sets next_expect_ after reading a scalar or opening a container.
        if (value_done_) {
          value_done_ = false;
          expect = next_expect_;
        }
      }
    }
  }

  // Reads the start of a value at pos_: a whole scalar, or the opening of a
  // container (pushed on the stack).
  std::optional<ReadError> Value() {
    // The depth counts scalars as a level too: with max_depth 1, "[]" reads but "[1]" fails,
    // because one container is already open when the 1 is reached.
    if (static_cast<int>(stack_.size()) >= policy_.max_depth) {
      ReadError e = Fault(Kind::kDepth, pos_, errors::Sprintf("nesting depth exceeds %d", policy_.max_depth));
      e.max_depth = policy_.max_depth;
      return e;
    }
    std::size_t start = pos_;
    bool want_span = !span_wanted_.empty() && span_wanted_.count(pointer_) > 0;
    char c = Peek();
    if (c == '{' || c == '[') {
      // A container's kind is judged before its content is read, so a refused object costs no
      // parsing. A scalar is judged after it has been lexed, so a malformed one is a syntax fault
      // rather than a wrong type.
      if (auto f = CheckKind(start, c == '{' ? ValueKind::kObject : ValueKind::kArray)) return f;
      ++pos_;
      Frame frame;
      frame.object = c == '{';
      frame.pointer_length = pointer_.size();
      frame.span = want_span;
      frame.span_start = start;
      stack_.push_back(std::move(frame));
      if (c == '{') {
        sink_.BeginObject();
      } else {
        sink_.BeginArray();
      }
      value_done_ = true;
      next_expect_ = c == '{' ? Expect::kFirstKeyOrEnd : Expect::kFirstValueOrEnd;
      return std::nullopt;
    }
    if (auto f = Scalar(true)) return f;
    if (auto f = CheckKind(start, ScalarKind(c))) return f;
    // The span is filed under pointer_, so this has to come before PopPointer() drops the value's
    // token.
    if (want_span) spans_[pointer_] = Span{start, pos_ - start};
    PopPointer();
    value_done_ = true;
    next_expect_ = Expect::kCommaOrEnd;
    return std::nullopt;
  }

  // The kind of the scalar that begins with c (one that lexed).
  static ValueKind ScalarKind(char c) {
    switch (c) {
      case '"': return ValueKind::kString;
      case 't':
      case 'f': return ValueKind::kBool;
      case 'n': return ValueKind::kNull;
      default: return ValueKind::kNumber;
    }
  }

  // The policy's kind filter on the value at pointer_ that began at start.
  std::optional<ReadError> CheckKind(std::size_t start, ValueKind kind) {
    if (!policy_.allow_kind || policy_.allow_kind(pointer_, kind)) return std::nullopt;
    return Fault(Kind::kWrongType, start, "value of the wrong type");
  }

  // Lexes one scalar at pos_; emit says whether to hand it to the sink.
  std::optional<ReadError> Scalar(bool emit) {
    char c = Peek();
    if (c == '"') {
      std::string s;
      if (auto f = LexString(s)) return f;
      if (emit) sink_.String(std::move(s));
      return std::nullopt;
    }
    if (c == '-' || IsDigit(c)) {
      Number n;
      if (auto f = LexNumber(n)) return f;
      if (emit) sink_.Num(n);
      return std::nullopt;
    }
    for (auto [word, kind] : {std::pair{std::string_view("true"), 1}, {"false", 2}, {"null", 3}}) {
      // Only the prefix is compared, so "truex" lexes as true and the "x" is then refused as an
      // unexpected character or as trailing content.
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        if (emit) {
          if (kind == 3) {
            sink_.Null();
          } else {
            sink_.Bool(kind == 1);
          }
        }
        return std::nullopt;
      }
    }
    return Unexpected("a JSON value");
  }

  // Expects pos_ just past the closing bracket, so that the span includes both brackets. The
  // frame's fields are used before pop_back(), which ends the life of the reference.
  std::optional<ReadError> CloseContainer() {
    Frame& frame = stack_.back();
    pointer_.resize(frame.pointer_length);
    if (frame.span) spans_[pointer_] = Span{frame.span_start, pos_ - frame.span_start};
    stack_.pop_back();
    sink_.End();
    PopPointer();
    return std::nullopt;
  }

  // Drops the last token of pointer_ that the parent added for the value
  // just finished.
  void PopPointer() {
    if (stack_.empty()) {
      pointer_.clear();
      return;
    }
    // Cuts back to the parent's own pointer: in {"a":[1,2]}, after the 1, "/a/0" is cut to length
    // 2, leaving "/a" for the next index.
    pointer_.resize(stack_.back().pointer_length);
  }

  void AppendIndex(std::size_t index) {
    pointer_ += '/';
    pointer_ += std::to_string(index);
  }

  std::optional<ReadError> Trailing() {
    if (policy_.trailing == Trailing::kLeave) return std::nullopt;
    return TrailingFrom();
  }

  std::optional<ReadError> TrailingFrom() {
    std::size_t at = pos_;
    if (at >= text_.size()) return std::nullopt;  // the end: success
    // Is there a whole token here (a second value) or just bad text?
    char c = Peek();
    // An opening bracket counts as a token without a look at what follows it, so "{} {x" is
    // reported as a second value.
    bool token = c == '{' || c == '[';
    if (!token) {
      std::size_t saved = pos_;
      token = !Scalar(false).has_value();
      // The trial lexing moves pos_, which is put back so that end() and the fault stay at the
      // start of the trailing text.
      pos_ = saved;
    }
    ReadError e = Fault(Kind::kTrailing, at, "trailing content after the JSON value");
    e.trailing_token = token;
    e.pointer.clear();
    return e;
  }

  std::optional<ReadError> LexString(std::string& out) {
    std::size_t start = pos_;
    ++pos_;  // the opening quote
    for (;;) {
      // Reported at the opening quote, since the end of the text says little about which string
      // was left open.
      if (pos_ >= text_.size()) return Fault(Kind::kSyntax, start, "unterminated string");
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (c < 0x20) return Fault(Kind::kSyntax, pos_, "control character in string");
      if (c == '\\') {
        if (auto f = LexEscape(out)) return f;
        continue;
      }
      // Copy the run of plain ASCII and valid sequences at once.
      std::size_t run = pos_;
      while (run < text_.size()) {
        auto d = static_cast<unsigned char>(text_[run]);
        if (d < 0x80) {
          if (d < 0x20 || d == '"' || d == '\\') break;
          ++run;
          continue;
        }
        // Multi-byte characters join the run only as whole valid sequences; a zero length ends the
        // run at the bad byte.
        std::size_t n = utf8::ValidSequenceLength(text_.substr(run));
        if (n == 0) break;
        run += n;
      }
      if (run > pos_) {
        out.append(text_.substr(pos_, run - pos_));
        pos_ = run;
        continue;
      }
      // What stops a run at its start is a byte that begins no valid sequence.
      if (policy_.invalid_utf8 == InvalidUTF8::kRefuse) return Fault(Kind::kInvalidUTF8, pos_, "invalid UTF-8 in string");
      // One byte is consumed per replacement, so the two bytes FF FE give two U+FFFD characters,
      // and reading resumes at the next byte.
      utf8::Append(out, kReplacement);
      ++pos_;
    }
  }

  std::optional<ReadError> LexEscape(std::string& out) {
    std::size_t at = pos_;
    if (pos_ + 1 >= text_.size()) return Fault(Kind::kSyntax, at, "unterminated string");
    char e = text_[pos_ + 1];
    // Steps over the backslash and the letter for all cases at once; Hex4() relies on this to find
    // pos_ at its first digit. Faults use the saved offset of the backslash.
    pos_ += 2;
    switch (e) {
      case '"': out += '"'; return std::nullopt;
      case '\\': out += '\\'; return std::nullopt;
      case '/': out += '/'; return std::nullopt;
      case 'b': out += '\b'; return std::nullopt;
      case 'f': out += '\f'; return std::nullopt;
      case 'n': out += '\n'; return std::nullopt;
      case 'r': out += '\r'; return std::nullopt;
      case 't': out += '\t'; return std::nullopt;
      case 'u': break;
      default: return Fault(Kind::kSyntax, at, "invalid escape in string");
    }
    std::uint32_t cp = 0;
    if (!Hex4(cp)) return Fault(Kind::kSyntax, at, "invalid \\u escape in string");
    const bool replace = policy_.invalid_utf8 == InvalidUTF8::kReplace;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      // A high surrogate pairs only with a low one escaped right after it;
      // anything else leaves it unpaired, and what follows reads on its own.
      std::size_t after_high = pos_;
      bool paired = text_.substr(pos_, 2) == "\\u";
      if (paired) {
        pos_ += 2;
        // A malformed second escape is a syntax fault even when invalid text is to be replaced,
        // since replacement covers only well-formed escapes of unpaired surrogates.
        if (!Hex4(low)) return Fault(Kind::kSyntax, at, "invalid \\u escape in string");
        paired = low >= 0xDC00 && low <= 0xDFFF;
      }
      if (!paired) {
        if (!replace) return Fault(Kind::kInvalidUTF8, at, "unpaired surrogate in string");
        pos_ = after_high;
        utf8::Append(out, kReplacement);
        return std::nullopt;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      // A low surrogate met here has no high one before it, because a proper pair is consumed
      // whole by the branch above.
      if (!replace) return Fault(Kind::kInvalidUTF8, at, "unpaired surrogate in string");
      cp = kReplacement;
    }
    utf8::Append(out, cp);
    return std::nullopt;
  }

  // Reads exactly four hex digits of either case and moves pos_ only on success; on failure cp may
  // hold a partial value.
  bool Hex4(std::uint32_t& cp) {
    if (pos_ + 4 > text_.size()) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_ + i];
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        cp |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        cp |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    pos_ += 4;
    return true;
  }

  // Checks the JSON grammar first and converts afterwards, because from_chars would accept forms
  // that JSON forbids, such as "01" or "1.".
  std::optional<ReadError> LexNumber(Number& n) {
    std::size_t start = pos_;
    std::size_t p = pos_;
    // Gives '\0' past the end, which passes none of the tests below, so "-" or "1e" at the end of
    // the text fails without separate bounds checks.
    auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
    bool negative = at(p) == '-';
    if (negative) ++p;
    if (at(p) == '0') {
      ++p;
      if (IsDigit(at(p))) return Fault(Kind::kSyntax, start, "invalid number: leading zero");
    } else if (IsDigit(at(p))) {
      while (IsDigit(at(p))) ++p;
    } else {
      return Fault(Kind::kSyntax, start, "invalid number");
    }
    bool integer = true;
    if (at(p) == '.') {
      integer = false;
      ++p;
      if (!IsDigit(at(p))) return Fault(Kind::kSyntax, start, "invalid number");
      while (IsDigit(at(p))) ++p;
    }
    if (at(p) == 'e' || at(p) == 'E') {
      integer = false;
      ++p;
      if (at(p) == '+' || at(p) == '-') ++p;
      if (!IsDigit(at(p))) return Fault(Kind::kSyntax, start, "invalid number");
      while (IsDigit(at(p))) ++p;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + p;
    pos_ = p;
    if (integer) {
      // The split by sign uses the full width of both types: down to -9223372036854775808 in i and
      // up to 18446744073709551615 in u. A literal beyond these falls through to the double
      // conversion.
      if (negative) {
        auto [ptr, ec] = std::from_chars(first, last, n.i);
        if (ec == std::errc() && ptr == last) {
          n.type = Number::Type::kInteger;
          return std::nullopt;
        }
      } else {
        auto [ptr, ec] = std::from_chars(first, last, n.u);
        if (ec == std::errc() && ptr == last) {
          n.type = Number::Type::kUnsigned;
          return std::nullopt;
        }
      }
      // Too large for 64 bits: kept as a double, as a general reader would.
    }
    auto [ptr, ec] = std::from_chars(first, last, n.f);
    // A literal such as 1e400 gets here when the policy saturates; under another setting it
    // becomes the fault below.
    if (ec == std::errc::result_out_of_range && ptr == last && policy_.huge_numbers == HugeNumbers::kSaturate) {
      n.f = Saturated(text_.substr(start, p - start));
      n.type = Number::Type::kFloat;
      return std::nullopt;
    }
    if (ec != std::errc() || ptr != last) return Fault(Kind::kSyntax, start, "number out of range");
    n.type = Number::Type::kFloat;
    return std::nullopt;
  }

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  // A zero byte in the text looks the same as the end, but no state expects it, and Unexpected()
  // compares pos_ with the size to word the fault correctly.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  // The quote is left out because the caller asks only after it has ruled out a string.
  static bool BeginsValue(char c) {
    return IsDigit(c) || c == '-' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n';
  }

  ReadError Unexpected(std::string_view wanted) {
    if (pos_ >= text_.size()) {
      return Fault(Kind::kSyntax, pos_, errors::Sprintf("unexpected end of input, want %s", wanted));
    }
    return Fault(Kind::kSyntax, pos_, errors::Sprintf("unexpected %s, want %s", Printable(text_[pos_]), wanted));
  }

  // Copies pointer_ as it stands, so a fault must be made before the pointer moves on to another
  // value.
  ReadError Fault(Kind kind, std::size_t offset, std::string detail) {
    ReadError e;
    e.kind = kind;
    e.offset = offset;
    e.pointer = pointer_;
    e.detail = std::move(detail);
    return e;
  }

  std::string_view text_;
  const Policy& policy_;
  Sink& sink_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  // The JSON pointer of the current value, in escaped form; empty for the outermost one.
  std::string pointer_;
  // Set by Value() together with next_expect_ and cleared by the main loop once it has taken the
  // new state.
  bool value_done_ = false;
  Expect next_expect_ = Expect::kCommaOrEnd;
  std::unordered_set<std::string> span_wanted_;
  std::map<std::string, Span, std::less<>> spans_;
};

template <class Json>
errors::Result<BasicDocument<Json>> ReadAs(std::string_view text, const Policy& policy) {
  if (policy.max_depth < 1 || policy.max_depth > kMaxDepthLimit) {
    return errors::Errorf("%w: depth limit %d is outside 1 to %d", ErrPolicy, policy.max_depth, kMaxDepthLimit);
  }
  Builder<Json> builder;
  Reader<Builder<Json>> reader(text, policy, builder);
  if (auto fault = reader.Run()) return MakeError(std::move(*fault));
  BasicDocument<Json> doc;
  // Reached only without a fault, so a partly built value is never handed out.
  doc.value = builder.Take();
  doc.spans = reader.TakeSpans();
  doc.end = reader.end();
  return doc;
}

}  // namespace

errors::Result<Document> Read(std::string_view text, const Policy& policy) {
  return ReadAs<nlohmann::json>(text, policy);
}

errors::Result<OrderedDocument> ReadOrdered(std::string_view text, const Policy& policy) {
  return ReadAs<nlohmann::ordered_json>(text, policy);
}

// Applies the same policy as Read, filters included, but keeps no value and no spans. With
// Trailing::kLeave it says nothing about what follows the value.
errors::Result<void> Check(std::string_view text, const Policy& policy) {
  if (policy.max_depth < 1 || policy.max_depth > kMaxDepthLimit) {
    return errors::Errorf("%w: depth limit %d is outside 1 to %d", ErrPolicy, policy.max_depth, kMaxDepthLimit);
  }
  NullSink sink;
  Reader<NullSink> reader(text, policy, sink);
  if (auto fault = reader.Run()) return MakeError(std::move(*fault));
  return errors::Ok();
}

// Meant for the end of a document read with Trailing::kLeave. It goes straight to the trailing
// check, so the trailing setting of the default policy made here plays no part.
errors::Result<void> CheckTrailing(std::string_view text, std::size_t end) {
  Policy policy;
  NullSink sink;
  Reader<NullSink> reader(text, policy, sink);
  if (auto fault = reader.RunTrailing(end)) return MakeError(std::move(*fault));
  return errors::Ok();
}

void AppendPointerToken(std::string& pointer, std::string_view token) {
  pointer += '/';
  // Escaping character by character keeps the "~" of an inserted "~1" from being escaped again:
  // the key "~/" becomes "~0~1".
  for (char c : token) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
}

namespace {

// Splits a JSON pointer into its still-escaped tokens.
std::vector<std::string> Tokens(std::string_view pointer) {
  std::vector<std::string> out;
  // The empty pointer names the outermost value and has no tokens, whereas "/" has one empty
  // token, for the key "".
  if (pointer.empty()) return out;
  std::size_t i = 1;
  while (true) {
    std::size_t next = pointer.find('/', i);
    out.emplace_back(pointer.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return out;
}

bool Matches(const std::vector<std::string>& pattern, const std::vector<std::string>& tokens) {
  if (pattern.size() != tokens.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != "*" && pattern[i] != tokens[i]) return false;
  }
  return true;
}

}  // namespace

KeyFilter AllowedKeys(std::vector<std::pair<std::string, std::set<std::string, std::less<>>>> sets) {
  struct Entry {
    std::vector<std::string> pattern;
    std::set<std::string, std::less<>> keys;
  };
  // Patterns are split once here and shared by copies of the filter; only the object's pointer is
  // split again at each key.
  auto entries = std::make_shared<std::vector<Entry>>();
  for (auto& [pattern, keys] : sets) entries->push_back(Entry{Tokens(pattern), std::move(keys)});
  return [entries](std::string_view object_pointer, std::string_view key) {
    auto tokens = Tokens(object_pointer);
    for (const Entry& e : *entries) {
      if (Matches(e.pattern, tokens)) return e.keys.count(key) > 0;
    }
    return true;
  };
}

}  // namespace seam::strictjson
