/*
 * Turns the JSON of a scenario into a checked Scenario. parseScenario() tells the accepted shapes
 * apart and passes each member to an apply function, which picks the field by name and has a small
 * reader check its kind and range. The first error ends the parse and is returned as text naming
 * the member, so a half-filled result does not reach the caller. The name tables at the top work
 * both ways: lookup() reads a name, and the functions at the end give the name of a value.
 */
#include "sim/scenario.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/json.hpp"

namespace dravon::sim {

namespace {

using json::Kind;
using json::Node;

// Bounds on what a scenario may ask for, so that a hostile or mistyped file
// cannot make the simulator hold or send without limit.
constexpr int64_t kMaxTimes = 1'000'000;
// Limit for "after", "count", "paid" and "reopen".
constexpr int64_t kMaxCount = 10'000;
// One day, 86,400,000 ms; the limit for every duration.
constexpr int64_t kMaxMillis = 24LL * 3600 * 1000;
// Applies to the frames of one list and also to the number of behaviours in one list.
constexpr std::size_t kMaxFrames = 10'000;
constexpr std::size_t kMaxName = 64;

// The array size must follow the number of rows. Too small does not compile, but too large adds a
// row with an empty name, which lookup() would accept for an empty string.
constexpr std::array<std::pair<std::string_view, Action>, 9> kActions{{
    {"answer", Action::Answer},
    {"silence", Action::Silence},
    {"close", Action::Close},
    {"drop", Action::Drop},
    {"garbage", Action::Garbage},
    {"burst", Action::Burst},
    {"fail", Action::Fail},
    {"paymentError", Action::PaymentError},
    {"reply", Action::Reply},
}};
constexpr std::array<std::pair<std::string_view, ReceiptKind>, 4> kReceiptKinds{{
    {"none", ReceiptKind::None},
    {"unpaid", ReceiptKind::Unpaid},
    {"paid", ReceiptKind::Paid},
    {"unprintable", ReceiptKind::Unprintable},
}};
constexpr std::array<std::pair<std::string_view, Refuse>, 4> kRefuse{{
    {"none", Refuse::None},
    {"secure", Refuse::Secure},
    {"pairing", Refuse::Pairing},
    {"all", Refuse::All},
}};
constexpr std::array<std::pair<std::string_view, Identity>, 3> kIdentities{{
    {"primary", Identity::Primary},
    {"otherLeaf", Identity::OtherLeaf},
    {"otherRoot", Identity::OtherRoot},
}};

// Names must match exactly, including case. On failure out keeps its value and the error lists the
// choices, as in: "refuse" must be one of "none", "secure", "pairing", "all". A value that is no
// string gets the same message.
template <class T, std::size_t N>
Status lookup(const std::array<std::pair<std::string_view, T>, N>& table, const Node& v, std::string_view member,
              T& out) {
  if (v.kind == Kind::String) {
    for (const auto& [name, value] : table) {
      if (name == v.str) {
        out = value;
        return {};
      }
    }
  }
  std::string names;
  for (const auto& entry : table) names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", entry.first);
  return fail(fmt::format("\"{}\" must be one of {}", member, names));
}

template <class T, std::size_t N>
std::string_view nameOf(const std::array<std::pair<std::string_view, T>, N>& table, T value) {
  for (const auto& [name, v] : table) {
    if (v == value) return name;
  }
  // Reached only by a value without a row in the table, so a new enumerator needs one.
  return "?";
}

// Both limits are included. out may already hold the number when the range check fails, so callers
// pass a local and copy it on success.
Status readBounded(const Node& v, std::string_view member, int64_t lo, int64_t hi, int64_t& out) {
  if (v.kind != Kind::Number) return fail(fmt::format("\"{}\" must be a number", member));
  if (auto st = json::readInt(&v, member, out); !st) return st;
  if (out < lo || out > hi) return fail(fmt::format("\"{}\" must be from {} to {}", member, lo, hi));
  return {};
}

Status readIntIn(const Node& v, std::string_view member, int64_t lo, int64_t hi, int& out) {
  int64_t n = 0;
  if (auto st = readBounded(v, member, lo, hi, n); !st) return st;
  // The cast loses nothing, as the largest limit passed in is kMaxTimes, one million.
  out = static_cast<int>(n);
  return {};
}

Status readMillis(const Node& v, std::string_view member, Millis& out) {
  int64_t n = 0;
  if (auto st = readBounded(v, member, 0, kMaxMillis, n); !st) return st;
  out = Millis(n);
  return {};
}

// The length is counted in bytes, not characters, so a name with letters such as Ç reaches the
// limit sooner. Without maxLen there is no limit of its own.
Status readText(const Node& v, std::string_view member, std::string& out, std::size_t maxLen = SIZE_MAX) {
  if (v.kind != Kind::String) return fail(fmt::format("\"{}\" must be a string", member));
  if (v.str.size() > maxLen) return fail(fmt::format("\"{}\" is longer than {} bytes", member, maxLen));
  out = v.str;
  return {};
}

Status readBoolean(const Node& v, std::string_view member, bool& out) {
  if (v.kind != Kind::Bool) return fail(fmt::format("\"{}\" must be true or false", member));
  out = v.boolean;
  return {};
}

// A frame to send: a JSON string is sent as its text (so that anything, even
// what is not JSON, can be sent); any other value as its compact JSON.
std::string frameOf(const Node& v) {
  if (v.kind == Kind::String) return v.str;
  std::string out;
  json::appendCompact(out, v.raw);
  return out;
}

Status readFrames(const Node& v, std::string_view member, std::vector<std::string>& out) {
  if (v.kind != Kind::Array) return fail(fmt::format("\"{}\" must be an array", member));
  // Checked before any frame is copied.
  if (v.items.size() > kMaxFrames) return fail(fmt::format("\"{}\" holds more than {} frames", member, kMaxFrames));
  // A list replaces what was there before instead of adding to it.
  out.clear();
  for (const auto& item : v.items) out.push_back(frameOf(item));
  return {};
}

// Unknown members are errors rather than being skipped, so a misspelt name is reported and does
// not quietly change nothing.
Status unknown(std::string_view member, std::string_view where) {
  return fail(fmt::format("unknown member \"{}\" in {}", member, where));
}

// Checks each member by itself, not whether it suits the chosen action: "paid" next to
// "do":"silence" is accepted. A new member needs a line here.
Status applyBehaviourMember(Behaviour& b, const std::string& k, const Node& v) {
  if (k == "op") return readText(v, k, b.op, kMaxName);
  if (k == "do") return lookup(kActions, v, k, b.action);
  if (k == "times") return readIntIn(v, k, 1, kMaxTimes, b.times);
  if (k == "after") return readIntIn(v, k, 0, kMaxCount, b.after);
  if (k == "ms") {
    Millis ms{};
    auto st = readMillis(v, k, ms);
    // Assigned even after a failed read, which does no harm: the error makes parseBehaviour()
    // throw the whole object away.
    b.pause = ms;
    return st;
  }
  if (k == "count") return readIntIn(v, k, 0, kMaxCount, b.count);
  if (k == "paid") return readIntIn(v, k, 0, kMaxCount, b.paid);
  if (k == "status") return readText(v, k, b.status, kMaxName);
  if (k == "message") return readText(v, k, b.message);
  if (k == "messages") return readFrames(v, k, b.frames);
  if (k == "text") {
    if (v.kind != Kind::String) return fail("\"text\" must be a string");
    // "text" and "messages" fill the same list, so the later of the two in the object wins. A
    // single text becomes a list of one.
    b.frames = {v.str};
    return {};
  }
  if (k == "closeFrame") return readBoolean(v, k, b.closeFrame);
  if (k == "thenCut") return readBoolean(v, k, b.thenCut);
  return unknown(k, "a behaviour");
}

// Members that are absent keep the defaults of Behaviour; not even "do" is required here.
Result<Behaviour> parseBehaviour(const Node& n) {
  if (n.kind != Kind::Object) return fail("a behaviour must be a JSON object");
  Behaviour b;
  for (const auto& [k, v] : n.members) {
    if (auto st = applyBehaviourMember(b, k, v); !st) return std::unexpected(st.error());
  }
  return b;
}

// Keeps the order of the array, in which the behaviours are used.
Status parseBehaviours(const Node& n, std::vector<Behaviour>& out) {
  if (n.kind != Kind::Array) return fail("\"next\" must be an array of behaviours");
  if (n.items.size() > kMaxFrames) return fail("too many behaviours");
  for (const auto& item : n.items) {
    auto b = parseBehaviour(item);
    if (!b) return std::unexpected(b.error());
    out.push_back(std::move(*b));
  }
  return {};
}

Status applyReceiptMember(ReceiptSetup& r, const std::string& k, const Node& v) {
  if (k == "state") return lookup(kReceiptKinds, v, k, r.kind);
  if (k == "receiptId") return readText(v, k, r.receiptId, kMaxName);
  // The limits here are tighter than kMaxCount: up to 500 items and 50 payments on the receipt.
  if (k == "items") return readIntIn(v, k, 0, 500, r.items);
  if (k == "payments") return readIntIn(v, k, 0, 50, r.payments);
  if (k == "error") return readText(v, k, r.error, 256);
  if (k == "reopen") return readIntIn(v, k, 0, kMaxCount, r.reopen);
  if (k == "closeAfterMs") {
    Millis ms{};
    auto st = readMillis(v, k, ms);
    r.closeAfter = ms;
    return st;
  }
  return unknown(k, "\"receipt\"");
}

Result<ReceiptSetup> parseReceipt(const Node& n) {
  if (n.kind != Kind::Object) return fail("\"receipt\" must be an object");
  ReceiptSetup r;
  for (const auto& [k, v] : n.members) {
    if (auto st = applyReceiptMember(r, k, v); !st) return std::unexpected(st.error());
  }
  return r;
}

Result<Timing> parseTiming(const Node& n) {
  if (n.kind != Kind::Object) return fail("\"timing\" must be an object");
  // Starts from the defaults of Timing, so a file has to name only the values it changes.
  Timing t;
  // Maps member names to fields of t, through pointers that are valid only inside this function. A
  // new timing value needs a row here.
  const std::pair<std::string_view, Millis*> fields[] = {
      {"messageGapMs", &t.messageGap}, {"paymentMs", &t.payment},         {"reportMs", &t.report},
      {"silenceMs", &t.silence},       {"lateDelayMs", &t.lateDelay},     {"reopenAfterMs", &t.reopenAfter},
      {"handshakeMs", &t.handshake},   {"idleMs", &t.idle},               {"openDelayMs", &t.openDelay},
  };
  for (const auto& [k, v] : n.members) {
    Millis* target = nullptr;
    for (const auto& [name, field] : fields) {
      if (name == k) target = field;
    }
    if (!target) return fail(fmt::format("unknown member \"{}\" in \"timing\"", k));
    if (auto st = readMillis(v, k, *target); !st) return std::unexpected(st.error());
  }
  return t;
}

// Each branch sets its part of the scenario only once the value has been read in full; after an
// error that part stays as it was. "next" is the exception, since behaviours are appended one by
// one.
Status applyScenarioMember(Scenario& s, const std::string& k, const Node& v) {
  if (k == "next") return parseBehaviours(v, s.next);
  if (k == "receipt") {
    auto r = parseReceipt(v);
    if (!r) return std::unexpected(r.error());
    s.receipt = std::move(*r);
    return {};
  }
  if (k == "refuse") {
    Refuse r{};
    auto st = lookup(kRefuse, v, k, r);
    if (st) s.refuse = r;
    return st;
  }
  if (k == "identity") {
    Identity i{};
    auto st = lookup(kIdentities, v, k, i);
    if (st) s.identity = i;
    return st;
  }
  if (k == "late") return readFrames(v, k, s.late);
  if (k == "timing") {
    auto t = parseTiming(v);
    if (!t) return std::unexpected(t.error());
    s.timing = *t;
    return {};
  }
  return unknown(k, "the scenario");
}

}  // namespace

// Accepts three shapes: an array of behaviours, one lone behaviour, or a full scenario object.
Result<Scenario> parseScenario(std::string_view text) {
  auto doc = json::parse(std::string(text));
  if (!doc) return fail("scenario is not JSON: " + doc.error().text());
  const Node& root = doc->root();
  Scenario s;
  if (root.kind == Kind::Array) {
    if (auto st = parseBehaviours(root, s.next); !st) return std::unexpected(st.error());
    return s;
  }
  if (root.kind != Kind::Object) return fail("a scenario must be a JSON object or an array of behaviours");
  // "do" is what marks a lone behaviour, since a scenario has no such member. Without it
  // {"op":"pair"} is read as a scenario and fails on the unknown member "op".
  if (root.find("do") != nullptr) {
    auto b = parseBehaviour(root);
    if (!b) return std::unexpected(b.error());
    s.next.push_back(std::move(*b));
    return s;
  }
  // An empty object passes and gives a Scenario with all its defaults.
  for (const auto& [k, v] : root.members) {
    if (auto st = applyScenarioMember(s, k, v); !st) return std::unexpected(st.error());
  }
  return s;
}

// The reverse of parsing: these return the same names that a scenario file uses.
std::string_view actionName(Action a) { return nameOf(kActions, a); }
std::string_view refuseName(Refuse r) { return nameOf(kRefuse, r); }
std::string_view identityName(Identity i) { return nameOf(kIdentities, i); }

}  // namespace dravon::sim
