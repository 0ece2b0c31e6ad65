#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"

namespace dravon::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ---------------------------------------------------------------- parser

// True when any of the eight bytes is below 0x20, 0x80 or above, a quote
// or a backslash. Each test is the has-a-zero-byte bit trick on the word
// (exact as a yes/no answer, though not as to which byte).
constexpr bool hasSpecialByte(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return ((v - ones) & ~v & high) != 0; };
  bool below20 = ((x - ones * 0x20) & ~x & high) != 0;
  return below20 || (x & high) != 0 || hasZero(x ^ (ones * '"')) || hasZero(x ^ (ones * '\\'));
}
static_assert(!hasSpecialByte(0x4142434445464748ULL));
static_assert(hasSpecialByte(0x4142434445464722ULL) && hasSpecialByte(0x5C42434445464748ULL));
static_assert(hasSpecialByte(0x4142431F45464748ULL) && hasSpecialByte(0x41424344C5464748ULL));

// Bytes a string literal can hold as they are: printable ASCII but the quote
// and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<Node> parseFirst() {
    values_ = 0;
    skipWs();
    if (pos_ >= in_.size()) return fail("unexpected end of JSON input");
    Node n;
    if (auto st = value(n, 0); !st) return std::unexpected(st.error());
    return n;
  }

 private:
  // Deep enough for any real message, shallow enough for the stack of a
  // sanitizer build (each level is a few recursive frames).
  static constexpr int kMaxDepth = 1000;

  void skipWs() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        ++pos_;
      else
        break;
    }
  }

  std::unexpected<Error> err(std::string_view what) {
    if (pos_ >= in_.size()) return fail("unexpected end of JSON input");
    return fail(std::string("invalid character ") + describe(in_[pos_]) + " " + std::string(what));
  }

  static std::string describe(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "'\\x%02x'", static_cast<unsigned char>(c));
      return buf;
    }
    return std::string("'") + c + "'";
  }

  Status value(Node& n, int depth) {
    if (depth > kMaxDepth) return fail(ErrorKind::TooLarge, "exceeded max depth");
    if (++values_ > kMaxValues)
      return fail(ErrorKind::TooLarge, "too many JSON values (more than " + std::to_string(kMaxValues) + ")");
    size_t start = pos_;
    if (pos_ >= in_.size()) return err("");
    char c = in_[pos_];
    Status st;
    switch (c) {
      case '{': st = object(n, depth); break;
      case '[': st = array(n, depth); break;
      case '"':
        n.kind = Kind::String;
        st = string(n.str);
        break;
      case 't': st = literal("true", n, Kind::Bool, true); break;
      case 'f': st = literal("false", n, Kind::Bool, false); break;
      case 'n': st = literal("null", n, Kind::Null, false); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          n.kind = Kind::Number;
          st = number();
        } else {
          return err("looking for beginning of value");
        }
    }
    if (!st) return st;
    n.raw = in_.substr(start, pos_ - start);
    return {};
  }

  Status literal(std::string_view word, Node& n, Kind k, bool b) {
    for (char w : word) {
      if (pos_ >= in_.size()) return err("");
      if (in_[pos_] != w) return err("in literal");
      ++pos_;
    }
    n.kind = k;
    n.boolean = b;
    return {};
  }

  Status number() {
    if (in_[pos_] == '-') {
      ++pos_;
      if (pos_ >= in_.size()) return err("");
    }
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (in_[pos_] >= '1' && in_[pos_] <= '9') {
      while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    } else {
      return err("in numeric literal");
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (pos_ >= in_.size()) return err("");
      if (!std::isdigit(static_cast<unsigned char>(in_[pos_]))) return err("after decimal point in numeric literal");
      while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ >= in_.size()) return err("");
      if (!std::isdigit(static_cast<unsigned char>(in_[pos_]))) return err("in exponent of numeric literal");
      while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    }
    return {};
  }

  int hex4(size_t at) const {
    if (at + 4 > in_.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      char c = in_[i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return -1;
    }
    return v;
  }

  // Reads a string literal at pos_ into out (decoded). Each invalid UTF-8
  // byte and each unpaired surrogate escape becomes U+FFFD, so decoded text
  // is always valid UTF-8.
  Status string(std::string& out) {
    ++pos_;  // opening quote
    // Most strings have no escapes: the text up to the next quote is a good
    // size to reserve.
    if (const void* q = std::memchr(in_.data() + pos_, '"', in_.size() - pos_))
      out.reserve(out.size() + static_cast<size_t>(static_cast<const char*>(q) - (in_.data() + pos_)));
    while (true) {
      if (pos_ >= in_.size()) return err("");
      unsigned char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return err("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= in_.size()) return err("");
        char e = in_[pos_];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            int v = hex4(pos_ + 1);
            if (v < 0) {
              ++pos_;
              while (pos_ < in_.size() && std::isxdigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
              return err("in \\u hexadecimal character escape");
            }
            pos_ += 4;
            char32_t cp = static_cast<char32_t>(v);
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate: pairs with a following \uDC00-\uDFFF.
              int lo = (pos_ + 2 < in_.size() && in_[pos_ + 1] == '\\' && in_[pos_ + 2] == 'u') ? hex4(pos_ + 3) : -1;
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                pos_ += 6;
              } else {
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            text::appendUtf8(out, cp);
            break;
          }
          default:
            return err("in string escape code");
        }
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        // Plain ASCII runs (the bulk of any text, a PEM block entirely) are
        // copied in one append.
        const char* b = in_.data();
        size_t end = pos_ + 1, n = in_.size();
        while (end + 8 <= n) {  // eight bytes at a time while none is special
          uint64_t x;
          std::memcpy(&x, b + end, 8);
          if (hasSpecialByte(x)) break;
          end += 8;
        }
        while (end < n && kPlain[static_cast<unsigned char>(b[end])]) ++end;
        out.append(b + pos_, end - pos_);
        pos_ = end;
        continue;
      }
      char32_t cp;
      size_t len = text::decodeUtf8(in_, pos_, cp);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++pos_;
      } else {
        out.append(in_.substr(pos_, len));
        pos_ += len;
      }
    }
  }

  Status object(Node& n, int depth) {
    // No room is reserved ahead: every reserved member would cost its full
    // size even in an empty object, and the value bound counts values only.
    n.kind = Kind::Object;
    ++pos_;
    skipWs();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skipWs();
      if (pos_ >= in_.size()) return err("");
      if (in_[pos_] != '"') return err("looking for beginning of object key string");
      std::string key;
      if (auto st = string(key); !st) return st;
      skipWs();
      if (pos_ >= in_.size()) return err("");
      if (in_[pos_] != ':') return err("after object key");
      ++pos_;
      skipWs();
      Node child;
      if (auto st = value(child, depth + 1); !st) return st;
      n.members.emplace_back(std::move(key), std::move(child));
      skipWs();
      if (pos_ >= in_.size()) return err("");
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return err("after object key:value pair");
    }
  }

  Status array(Node& n, int depth) {
    n.kind = Kind::Array;
    ++pos_;
    skipWs();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      skipWs();
      Node child;
      if (auto st = value(child, depth + 1); !st) return st;
      n.items.push_back(std::move(child));
      skipWs();
      if (pos_ >= in_.size()) return err("");
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return err("after array element");
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t values_ = 0;
};

// Appends one well-formed UTF-8 sequence holding `cp`: U+2028 and U+2029
// escaped (a script that embeds the JSON would read them as line ends),
// anything else byte for byte.
void appendSequence(std::string& out, std::string_view seq, char32_t cp) {
  if (cp == 0x2028 || cp == 0x2029)
    out += cp == 0x2028 ? "\\u2028" : "\\u2029";
  else
    out.append(seq);
}

// Appends the body of a string (no quotes) with the writing rules' escaping.
void appendEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = text::decodeUtf8(s, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    appendSequence(out, s.substr(i, len), cp);
    i += len;
  }
}

// Compacts raw JSON text that parsed as one value: drops white space
// outside strings and applies the HTML-safe escapes inside them, keeping
// every other byte (escape sequences included) as it was, except invalid
// UTF-8, which becomes \ufffd.
void compactValid(std::string& out, std::string_view raw) {
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if (inString) {
      if (c == '\\') {
        out += static_cast<char>(c);
        out += raw[++i];
        continue;
      }
      if (c == '"') inString = false;
      if (c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        continue;
      }
      if (c >= 0x80) {
        // Valid sequences are kept byte for byte (but for U+2028/U+2029);
        // an invalid byte becomes \ufffd so the output stays valid UTF-8.
        char32_t cp;
        size_t len = text::decodeUtf8(raw, i, cp);
        if (len == 0) {
          out += "\\ufffd";
        } else {
          appendSequence(out, raw.substr(i, len), cp);
          i += len - 1;
        }
        continue;
      }
      out += static_cast<char>(c);
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += static_cast<char>(c);
  }
}

// Equal without regard to ASCII letter case.
bool asciiFoldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s);
  out += '"';
}

bool appendCompact(std::string& out, std::string_view raw) {
  Parser p(raw);
  auto n = p.parseFirst();
  if (!n) return false;
  // Exactly one value: only white space may follow it.
  size_t end = static_cast<size_t>(n->raw.data() - raw.data()) + n->raw.size();
  for (size_t i = end; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  compactValid(out, n->raw);
  return true;
}

void appendDouble(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {  // not representable in JSON
    out += "null";
    return;
  }
  double a = std::fabs(v);
  char buf[64];
  std::to_chars_result r;
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp)
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  else
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7": exponents without leading zeros.
    auto e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() + 1) {
      std::string mant = s.substr(0, e + 2);  // includes sign
      std::string digits = s.substr(e + 2);
      while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
      s = mant + digits;
    }
  }
  out += s;
}

// ---------------------------------------------------------------- Writer

void Writer::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  sep();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::endObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::beginArray() {
  sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  sep();
  appendString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  sep();
  appendString(out_, s);
  return *this;
}
Writer& Writer::boolean(bool b) {
  sep();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::integer(int64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::number(double v) {
  sep();
  appendDouble(out_, v);
  return *this;
}
Writer& Writer::null() {
  sep();
  out_ += "null";
  return *this;
}
Writer& Writer::raw(std::string_view json) {
  sep();
  if (json.empty() || !appendCompact(out_, json)) out_ += "null";
  return *this;
}

// ---------------------------------------------------------------- Value

Object map(Members members) {
  // Stable sort, then keep the last of each run of equal names, in place:
  // an answer's map costs no memory beyond its members. Answers have a
  // handful of members, which an insertion sort orders without the
  // temporary buffer std::stable_sort takes.
  auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  constexpr size_t kInsertionSortUpTo = 32;
  if (members.size() <= kInsertionSortUpTo) {
    for (size_t i = 1; i < members.size(); ++i) {
      if (!less(members[i], members[i - 1])) continue;
      auto moving = std::move(members[i]);
      size_t j = i;
      for (; j > 0 && less(moving, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
      members[j] = std::move(moving);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (kept > 0 && members[kept - 1].first == members[i].first)
      members[kept - 1] = std::move(members[i]);
    else if (kept++ != i)
      members[kept - 1] = std::move(members[i]);
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  return Object{std::move(members)};
}

void write(Writer& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.integer(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.number(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.string(x);
        } else if constexpr (std::is_same_v<T, Raw>) {
          w.raw(x.text);
        } else if constexpr (std::is_same_v<T, Array>) {
          w.beginArray();
          for (const auto& e : x) write(w, e);
          w.endArray();
        } else {
          w.beginObject();
          for (const auto& [k, e] : x.members) {
            w.key(k);
            write(w, e);
          }
          w.endObject();
        }
      },
      v.v);
}

std::string encode(const Value& v) {
  std::string out;
  encodeAppend(out, v);
  return out;
}

void encodeAppend(std::string& out, const Value& v) {
  Writer w(std::move(out));
  // Most answers are short: one allocation of the answer instead of the
  // string doubling its way up (none when `out` has the room already).
  w.reserve(w.str().size() + 256);
  write(w, v);
  out = w.take();
}

// ---------------------------------------------------------------- reading

int fieldIndex(std::string_view name, std::span<const std::string_view> fields) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (name == fields[i]) return static_cast<int>(i);
  for (size_t i = 0; i < fields.size(); ++i)
    if (asciiFoldEq(name, fields[i])) return static_cast<int>(i);
  return -1;
}

const Node* Node::find(std::string_view name) const {
  if (kind != Kind::Object) return nullptr;
  const Node* last = nullptr;
  const std::string_view fields[] = {name};
  (void)forEachField(*this, fields, [&](size_t, const Node& v) -> Status {
    last = &v;
    return {};
  });
  return last;
}

Result<Node> parseView(std::string_view text) { return Parser(text).parseFirst(); }

Result<Document> parse(std::string text) {
  Document d;
  d.text_ = std::make_shared<const std::string>(std::move(text));
  Parser p(*d.text_);
  auto n = p.parseFirst();
  if (!n) return std::unexpected(n.error());
  d.root_ = std::move(*n);
  return d;
}

namespace {
std::unexpected<Error> typeError(std::string_view kind, std::string_view field, std::string_view want) {
  return fail("json: cannot unmarshal " + std::string(kind) + " into field " + std::string(field) + " of type " +
              std::string(want));
}
// For a number's text that the parser accepted: true when its magnitude is
// below 1, so that a conversion out of range means it underflowed (rather
// than overflowed). The exponent is saturated, so any length of digits works.
bool belowSmallestDouble(std::string_view num) {
  size_t i = num.starts_with('-') ? 1 : 0;
  int64_t intDigits = 0, digits = 0, firstNonZero = -1;
  bool fraction = false;
  for (; i < num.size() && num[i] != 'e' && num[i] != 'E'; ++i) {
    if (num[i] == '.') {
      fraction = true;
      continue;
    }
    if (!fraction) ++intDigits;
    if (num[i] != '0' && firstNonZero < 0) firstNonZero = digits;
    ++digits;
  }
  if (firstNonZero < 0) return true;  // all zeros
  int64_t exp = 0;
  bool negative = false;
  if (i < num.size()) {
    ++i;
    if (i < num.size() && (num[i] == '+' || num[i] == '-')) negative = num[i++] == '-';
    for (; i < num.size(); ++i) exp = std::min<int64_t>(exp * 10 + (num[i] - '0'), int64_t{1} << 40);
  }
  // The power of ten of the first significant digit.
  const int64_t lead = intDigits - 1 - firstNonZero + (negative ? -exp : exp);
  return lead < 0;
}
}  // namespace

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

Status readString(const Node* n, std::string_view field, std::string& out) {
  if (!n || n->isNull()) return {};
  if (n->kind != Kind::String) return typeError(kindName(n->kind), field, "string");
  out = n->str;
  return {};
}

Status takeString(Node& n, std::string_view field, std::string& out) {
  if (n.isNull()) return {};
  if (n.kind != Kind::String) return typeError(kindName(n.kind), field, "string");
  out = std::move(n.str);
  return {};
}

Status readBool(const Node* n, std::string_view field, bool& out) {
  if (!n || n->isNull()) return {};
  if (n->kind != Kind::Bool) return typeError(kindName(n->kind), field, "bool");
  out = n->boolean;
  return {};
}

Status readInt(const Node* n, std::string_view field, int64_t& out) {
  if (!n || n->isNull()) return {};
  if (n->kind != Kind::Number) return typeError(kindName(n->kind), field, "int64");
  int64_t v = 0;
  auto r = std::from_chars(n->raw.data(), n->raw.data() + n->raw.size(), v);
  if (r.ec != std::errc() || r.ptr != n->raw.data() + n->raw.size())
    return typeError("number " + std::string(n->raw), field, "int64");
  out = v;
  return {};
}

Status readDouble(const Node* n, std::string_view field, double& out) {
  if (!n || n->isNull()) return {};
  if (n->kind != Kind::Number) return typeError(kindName(n->kind), field, "float64");
  double v = 0;
  auto r = std::from_chars(n->raw.data(), n->raw.data() + n->raw.size(), v);
  if (r.ec == std::errc::result_out_of_range && belowSmallestDouble(n->raw)) {
    // Too small for a double is zero (with its sign), as 5e-324 rounds to
    // the smallest one; only a number too large for a double is refused.
    out = n->raw.starts_with('-') ? -0.0 : 0.0;
    return {};
  }
  if (r.ec != std::errc()) return typeError("number " + std::string(n->raw), field, "float64");
  out = v;
  return {};
}

}  // namespace dravon::json
