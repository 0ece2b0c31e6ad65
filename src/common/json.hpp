#pragma once
// JSON with the bridge's rules, the same for every message, answer and
// stored record.
//
// Writing: records in declaration order (the caller writes members in that
// order), name-to-value maps in ascending byte order of the names, '<' '>'
// '&' U+2028 U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029, invalid
// UTF-8 replaced by U+FFFD, raw values inserted compacted (with the same
// escaping).
//
// Reading: only the first JSON value of the input is read (anything after it
// is ignored); every value keeps the exact text it was read from, so raw
// members ("data") can be passed on unchanged. Records are decoded by walking
// their members in input order (forEachField): member names match field
// names without regard to ASCII letter case, a name given twice applies both
// values in turn, a null leaves a typed field as it was (a raw field keeps
// "null"), a value of the wrong type fails the record.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace dravon::json {

// ---------------------------------------------------------------- writing

// Appends s as a JSON string literal (with quotes).
void appendString(std::string& out, std::string_view s);
// Appends raw JSON text compacted (insignificant white space removed, the
// escaping above applied inside strings). Returns false and appends nothing
// when raw is not exactly one valid JSON value.
bool appendCompact(std::string& out, std::string_view raw);
// Appends a float in its shortest form that reads back exactly, with an
// exponent only below 1e-6 or from 1e21 on ("1e-7", "1e+21"); NaN and the
// infinities, which JSON cannot hold, as null.
void appendDouble(std::string& out, double v);

// A streaming writer. The caller writes the members of a record in
// declaration order; sortedness of maps is the job of Value below.
class Writer {
 public:
  Writer() = default;
  // Writes after what `out` holds already, in its memory (take() gives it back).
  explicit Writer(std::string out) : out_(std::move(out)) {}
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& integer(int64_t v);
  Writer& number(double v);
  Writer& null();
  // Inserts raw JSON compacted; empty or invalid raw text is written as null.
  Writer& raw(std::string_view json);

  void reserve(size_t bytes) { out_.reserve(bytes); }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  // One flag per open container, set while it has no member yet. A string,
  // not a vector<bool>: the first 15 levels take no heap memory.
  std::string first_;
  bool afterKey_ = false;
};

// A value assembled in memory, for answers built as name-to-value maps.
struct Raw {
  std::string text;  // JSON text; empty is written as null
};
struct Value;
using Array = std::vector<Value>;
// Members in the order they will be written. Use map() to get byte order.
using Members = std::vector<std::pair<std::string, Value>>;
struct Object {
  Members members;
};
struct Value {
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Raw, Array, Object> v;
  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(int64_t{i}) {}
  Value(int64_t i) : v(i) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Raw r) : v(std::move(r)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
};
// A name-to-value map: members sorted in ascending byte order of the names
// (a later duplicate name replaces an earlier one).
Object map(Members members);
// A record: members kept in the given (declaration) order.
inline Object record(Members members) { return Object{std::move(members)}; }

void write(Writer& w, const Value& v);
std::string encode(const Value& v);
// Appends the encoding of v to out, in out's memory: a caller that keeps its
// buffer between answers encodes without allocating.
void encodeAppend(std::string& out, const Value& v);

// ---------------------------------------------------------------- reading

enum class Kind { Null, Bool, Number, String, Array, Object };

// The kind's name in decoding errors ("string", "array", ...).
std::string_view kindName(Kind k);

struct Node {
  Kind kind = Kind::Null;
  std::string_view raw;  // exact text of this value in the parsed input
  bool boolean = false;  // Kind::Bool
  std::string str;       // Kind::String: the decoded text
  std::vector<Node> items;                          // Kind::Array
  std::vector<std::pair<std::string, Node>> members;  // Kind::Object, in input order

  bool isNull() const { return kind == Kind::Null; }
  // The value a raw field called `name` ends with: the last member whose name
  // matches it without regard to ASCII letter case (every occurrence, a null
  // too, replaces a raw field's text). nullptr when there is none or this is
  // no object. Typed fields are decoded with forEachField instead.
  const Node* find(std::string_view name) const;
};

// A parsed input: owns its text so that every Node::raw stays valid.
class Document {
 public:
  const Node& root() const { return root_; }
  // The text of the first value (without what followed it).
  std::string_view rawRoot() const { return root_.raw; }

 private:
  friend Result<Document> parse(std::string text);
  std::shared_ptr<const std::string> text_;
  Node root_;
};

// The most values (objects, arrays, members' values, elements, scalars) one
// parse reads, beside a depth of 1000. A tree node costs about a hundred bytes
// whatever its text, so an 8 MiB "[0,0,0,...]" would otherwise cost hundreds
// of MiB; at this bound a tree stays near 20 MiB, far more than any sale or
// terminal message needs. Past it the parse fails with "too many JSON values".
inline constexpr std::size_t kMaxValues = 100000;

// Parses the first JSON value of `text`. Leading white space is skipped;
// whatever follows the first value is ignored. Fails on empty input, a
// malformed first value, or one with more than kMaxValues values.
Result<Document> parse(std::string text);

// The same without copying the input: every Node::raw points into `text`,
// which the caller keeps alive while it uses the tree.
Result<Node> parseView(std::string_view text);

// ------------------------------------------------------ decoding records

// The index in `fields` of the record field a member called `name` sets: the
// field of exactly that name or, when none has it, the first whose name
// matches without regard to ASCII letter case. -1 when no field matches.
int fieldIndex(std::string_view name, std::span<const std::string_view> fields);

// Walks the members of `object` in input order and calls
// apply(index in `fields`, member value) for every member that names a field
// (see fieldIndex); other members are skipped. A name given twice, in any
// letter case, is applied twice, so the later value wins unless it is null.
// Stops at, and returns, the first error `apply` returns. The callback gets a
// mutable value when `object` is mutable, so a decoder that owns its tree can
// move text out of it (takeString). `object` must be of Kind::Object.
template <class N, class Apply>
  requires std::same_as<std::remove_const_t<N>, Node>
Status forEachField(N& object, std::span<const std::string_view> fields, Apply&& apply) {
  for (auto& member : object.members) {
    const int i = fieldIndex(member.first, fields);
    if (i < 0) continue;
    if (Status st = apply(static_cast<std::size_t>(i), member.second); !st) return st;
  }
  return {};
}

// Typed readers that apply one member to a field. A missing member (nullptr)
// or a JSON null leaves `out` unchanged; a value of another type is an error
// whose text names the field.
Status readString(const Node* n, std::string_view field, std::string& out);
Status readBool(const Node* n, std::string_view field, bool& out);
Status readInt(const Node* n, std::string_view field, int64_t& out);
Status readDouble(const Node* n, std::string_view field, double& out);
// readString that moves the text out of `n` instead of copying it.
Status takeString(Node& n, std::string_view field, std::string& out);
// Raw member: keeps the exact text of any value, including "null".
inline void readRaw(const Node* n, std::string& out) {
  if (n) out.assign(n->raw);
}

}  // namespace dravon::json
