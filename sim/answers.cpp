/*
 * Turns a request to the simulated payment terminal into a plan: a list of steps, each a delay and
 * a function that yields the text of one message. planFor() picks the planner by link and request
 * type, then shape() bends the normal answer to the requested behaviour; a payment error in a sale
 * is built in while planning instead. Planning reads the terminal through a const reference, and
 * receipts, payments, day totals and the pairing count change when a step's function runs. A step
 * that is dropped from the plan therefore leaves no trace on the terminal.
 */
#include "sim/answers.hpp"

#include <algorithm>
#include <ctime>
#include <random>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace dravon::sim {

namespace {

// A sale bigger than a receipt can hold is refused rather than answered with
// an unbounded stream.
constexpr std::size_t kMaxLines = 300;
// The same bound for payments: 20 are accepted, 21 refuse the whole sale.
constexpr std::size_t kMaxPayments = 20;

// Broken on purpose: the object is never closed and holds a raw control byte, which JSON forbids.
const char kGarbage[] = "{garbage \x01 not JSON";

struct Vat {
  int vatNo;
  int rate;
  const char* name;
};
// The numbers run from 0 without a gap, and vatRateOf() has their upper bound written in as 4; a
// new entry needs that bound raised too.
constexpr Vat kVats[] = {{0, 0, "KDV İstisna"}, {1, 1, "KDV %1"}, {2, 10, "KDV %10"}, {3, 20, "KDV %20"}};

struct Department {
  int no;
  const char* name;
  int vatNo;
};
// Each last figure is a VAT number from kVats, not a percentage: 2 means 10 %. One missing from
// that table would give a rate of -1.
constexpr Department kDepartments[] = {{1, "GIDA", 1},      {2, "UNLU MAMÜL", 1}, {3, "KAFE / RESTORAN", 2},
                                       {4, "GİYİM", 2},     {5, "TEMİZLİK", 3},    {6, "KIRTASİYE", 3},
                                       {7, "ELEKTRONİK", 3}, {8, "KİTAP / GAZETE", 0}};

// The id is text because its leading zeros count.
struct Bank {
  const char* id;
  const char* name;
};
constexpr Bank kBanks[] = {{"0010", "T.C. Ziraat Bankası"}, {"0012", "Türkiye Halk Bankası"},
                           {"0015", "Türkiye Vakıflar Bankası"}, {"0046", "Akbank"},
                           {"0062", "Türkiye Garanti Bankası"},  {"0064", "Türkiye İş Bankası"},
                           {"0067", "Yapı ve Kredi Bankası"},    {"0111", "QNB Bank"},
                           {"0134", "DenizBank"}};

// Gives -1 for an unknown number, since 0 is a real rate (the exempt entry).
int rateOfVatNo(int vatNo) {
  for (const auto& v : kVats) {
    if (v.vatNo == vatNo) return v.rate;
  }
  return -1;
}

// A line's "vat" is a VAT number of the table, or a rate in percent; without
// one the department's rate applies, and 20 % without either.
int vatRateOf(int64_t vat, bool given, int64_t department) {
  // 0 to 3 are taken as VAT numbers, so 2 gives 10 % and 3 gives 20 %. 10 and 20 are taken as
  // rates. Any other value, such as 18, is ignored and the department decides.
  if (given) {
    // The range test looks at the full 64-bit value, because the cast can wrap: 4294967297 becomes
    // 1 and finds a rate, but is not below 4.
    if (int r = rateOfVatNo(static_cast<int>(vat)); vat >= 0 && vat < 4 && r >= 0) return r;
    if (vat == 10 || vat == 20) return static_cast<int>(vat);
  }
  for (const auto& d : kDepartments) {
    if (d.no == department) return rateOfVatNo(d.vatNo);
  }
  return 20;
}

json::Value vatTable() {
  json::Array a;
  for (const auto& v : kVats) a.push_back(json::record({{"vatNo", v.vatNo}, {"rate", v.rate}, {"name", v.name}}));
  return a;
}

json::Value departmentTable() {
  json::Array a;
  for (const auto& d : kDepartments) {
    a.push_back(json::record({{"departmentNo", d.no},
                              {"name", d.name},
                              {"vatNo", d.vatNo},
                              {"vatRate", rateOfVatNo(d.vatNo)},
                              {"maxPrice", int64_t{10'000'000}}}));
  }
  return a;
}

json::Value bankTable() {
  json::Array a;
  for (const auto& b : kBanks) a.push_back(json::record({{"bankId", b.id}, {"name", b.name}}));
  return a;
}

// Local time without an offset. localtime_r fills our own struct, so no static buffer is shared
// between threads.
std::string nowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}", tm);
}

// A step whose text is settled at planning time and which leaves the terminal alone. Use it where
// the answer doesn't depend on the terminal's state at the moment of sending.
Step fixed(Millis delay, std::string text) {
  return Step{delay, [text = std::move(text)](Terminal&) { return text; }};
}

// ------------------------------------------------------------- batch_sale

struct Sale {
  std::vector<Terminal::Line> lines;
  // Empty when the sale names no payments; planSale() then plans one taken at the terminal.
  std::vector<Terminal::Payment> payments;
};

// Gives `fallback` when the member is missing, not a number, or refused by readInt. `given` is set
// to true on success and otherwise left alone, so the caller must start it at false.
int64_t intMember(const json::Node& o, std::string_view name, int64_t fallback, bool* given = nullptr) {
  int64_t v = fallback;
  const json::Node* n = o.find(name);
  if (n && n->kind == json::Kind::Number && json::readInt(n, name, v)) {
    if (given) *given = true;
    return v;
  }
  return fallback;
}

// Refuses nothing: a missing or unusable name becomes "Ürün 1" for index 0, and a missing price
// becomes 0.
Terminal::Line readLine(const json::Node& item, std::size_t index) {
  Terminal::Line l;
  const json::Node* name = item.find("name");
  l.name = name && name->kind == json::Kind::String ? name->str : fmt::format("Ürün {}", index + 1);
  l.price = intMember(item, "price", 0);
  double q = 1;
  const json::Node* qn = item.find("quantity");
  // Zero, negative and NaN quantities and those from a million up are passed over, and the line
  // keeps its default quantity.
  if (qn && qn->kind == json::Kind::Number && json::readDouble(qn, "quantity", q) && q > 0 && q < 1e6) l.quantity = q;
  bool vatGiven = false;
  const int64_t vat = intMember(item, "vat", 0, &vatGiven);
  l.vatRate = vatRateOf(vat, vatGiven, intMember(item, "departmentNo", 0));
  return l;
}

// The sale's lines and payments, or a refusal text.
std::expected<Sale, std::string> readSale(std::string_view data) {
  // Everything is checked before any step exists, so one bad item or payment refuses the whole
  // sale and the receipt gains no lines.
  auto root = json::parseView(data);
  if (!root || root->kind != json::Kind::Object) return std::unexpected("Satış verisi okunamadı");
  const json::Node* items = root->find("item");
  const json::Node* payments = root->find("payments");
  if (!items || items->kind != json::Kind::Array || items->items.empty()) return std::unexpected("Satışta ürün yok");
  if (items->items.size() > kMaxLines) return std::unexpected("Fiş satır sınırı aşıldı");
  Sale s;
  for (const auto& item : items->items) {
    if (item.kind != json::Kind::Object) return std::unexpected("Ürün bilgisi okunamadı");
    s.lines.push_back(readLine(item, s.lines.size()));
  }
  // Payments that are missing or not an array count as none and don't refuse the sale.
  if (payments && payments->kind == json::Kind::Array) {
    if (payments->items.size() > kMaxPayments) return std::unexpected("Ödeme sayısı sınırı aşıldı");
    for (const auto& p : payments->items) {
      if (p.kind != json::Kind::Object) return std::unexpected("Ödeme bilgisi okunamadı");
      const json::Node* acq = p.find("acquireId");
      // "price" wins over "inputAmount" when both are numbers, even if it is 0. With neither the
      // amount is 0, and a payment without a type gets type 1.
      s.payments.push_back(Terminal::Payment{intMember(p, "type", 1),
                                             intMember(p, "price", intMember(p, "inputAmount", 0)),
                                             acq && acq->kind == json::Kind::String ? acq->str : ""});
    }
  }
  return s;
}

// The id and the line are captured by value, because the step runs after planSale() and its parsed
// sale are gone.
Step itemStep(Millis delay, const std::string& id, Terminal::Line line, std::size_t index) {
  return Step{delay, [id, line = std::move(line), index](Terminal& t) {
                json::Value data = json::record({{"receiptId", id},
                                          {"itemIndex", static_cast<int64_t>(index)},
                                          {"name", line.name},
                                          {"price", line.price},
                                          {"quantity", line.quantity},
                                          {"total", line.total()}});
                // The line joins the receipt as its message is made, so a sale cut short leaves
                // just the lines whose steps ran.
                t.ensureOpen(id).lines.push_back(line);
                return frame("batch_sale", "itemSuccess", "Ürün eklendi", &data);
              }};
}

// A payment; one taken at the terminal itself (no payment in the sale) is for
// what the receipt still owes when it is made.
Step paymentStep(Millis delay, const std::string& id, std::optional<Terminal::Payment> given, std::size_t index) {
  return Step{delay, [id, given = std::move(given), index](Terminal& t) {
                auto& r = t.ensureOpen(id);
                Terminal::Payment p = given.value_or(Terminal::Payment{1, 0, ""});
                // The amount has to be worked out now, not while planning, since the sale's lines
                // reach the receipt through earlier steps. A total of 3000 with 1000 already paid
                // leaves 2000; an overpaid receipt gives 0.
                if (!given) {
                  int64_t paid = 0;
                  for (const auto& q : r.payments) paid += q.amount;
                  p.amount = std::max<int64_t>(0, r.total() - paid);
                }
                r.payments.push_back(p);
                // The code follows from the total and the index, so the same sale gives the same
                // code: a total of 3000 gives 021000 for payment 0 and 021013 for payment 1.
                json::Value data = json::record({{"receiptId", id},
                                          {"paymentIndex", static_cast<int64_t>(index)},
                                          {"type", p.type},
                                          {"amount", p.amount},
                                          {"acquireId", p.acquireId},
                                          {"authCode", fmt::format("{:06d}", (r.total() * 7 + 13 * index) % 1'000'000)}});
                return frame("batch_sale", "paymentSuccess", "Ödeme alındı", &data);
              }};
}

Step saleDoneStep(Millis delay, const std::string& id) {
  return Step{delay, [id](Terminal& t) {
                auto& r = t.ensureOpen(id);
                // The sums are taken before complete(), so the answer doesn't depend on what that
                // call leaves of the receipt.
                const int64_t total = r.total(), vat = r.vat();
                const int64_t receiptNo = t.complete();
                json::Value data = json::record({{"receiptId", id},
                                          {"receiptNo", receiptNo},
                                          {"zNo", t.day().zNo},
                                          {"total", total},
                                          {"totalFmt", formatTL(total)},
                                          {"vat", vat},
                                          {"vatFmt", formatTL(vat)}});
                return frame("batch_sale", "success", "Satış tamamlandı", &data);
              }};
}

// Records no payment, so what the receipt owes stays as it was.
Step paymentErrorStep(Millis delay, const std::string& id, std::size_t index, std::string text) {
  return Step{delay, [id, index, text = std::move(text)](Terminal& t) {
                t.ensureOpen(id);  // the receipt stays open, as a declined card leaves it
                json::Value data = json::record({{"receiptId", id}, {"paymentIndex", static_cast<int64_t>(index)}});
                return frame("batch_sale", "paymentError", text, &data);
              }};
}

// One "itemSuccess" per line and one "paymentSuccess" per payment, then
// "success"; with `failAt` set, "paymentError" after that many payments.
Plan planSale(const Request& req, const Terminal& t, const Timing& timing, std::optional<int> failAt,
              const std::string& failText) {
  Plan p;
  auto sale = readSale(req.data);
  if (!sale) {
    p.steps.push_back(fixed(timing.messageGap, frame("batch_sale", "itemError", sale.error())));
    return p;
  }
  const auto& open = t.receipt();
  // A receipt takes more lines until its first payment or an error; after that the sale is refused
  // with the id of the receipt in the way.
  if (open && (!open->payments.empty() || open->error != "NONE")) {
    json::Value data = json::record({{"receiptId", open->id}});
    p.steps.push_back(fixed(timing.messageGap, frame("batch_sale", "itemError",
                                                     "Ödeme işlemi başladıktan sonra ürün eklenemez", &data)));
    return p;
  }
  // A sale sent while an unpaid receipt is open lands on that receipt.
  const std::string id = open ? open->id : t.nextReceiptId();
  // Every step carries the one id settled here. The index counts within this sale, so a second
  // sale on the same receipt starts again at 0.
  for (std::size_t i = 0; i < sale->lines.size(); ++i) p.steps.push_back(itemStep(timing.messageGap, id, sale->lines[i], i));
  // A sale without payments still gets one payment step, with `given` left empty.
  const std::size_t payments = std::max<std::size_t>(1, sale->payments.size());
  for (std::size_t i = 0; i < payments; ++i) {
    // `failAt` is the number of payments that succeed first. With two payments and `failAt` 1,
    // payment 0 goes through, payment 1 fails and no "success" follows.
    if (failAt && i == static_cast<std::size_t>(*failAt)) {
      p.steps.push_back(paymentErrorStep(timing.payment, id, i, failText));
      return p;
    }
    std::optional<Terminal::Payment> given;
    if (i < sale->payments.size()) given = sale->payments[i];
    p.steps.push_back(paymentStep(timing.payment, id, given, i));
  }
  if (failAt) {  // more payments succeeded than the sale has: the last one fails
    // The last step is a payment here, as the loop adds at least one. With two payments and
    // `failAt` 5, payment 1 becomes the error and payment 0 stands.
    p.steps.back() = paymentErrorStep(timing.payment, id, payments - 1, failText);
    return p;
  }
  p.steps.push_back(saleDoneStep(timing.messageGap, id));
  return p;
}

// ------------------------------------------------------- other operations

Step cancelStep(Millis delay, Millis reopenAfter) {
  return Step{delay, [reopenAfter](Terminal& t) {
                // The id is copied first because the answer needs it after the receipt has been
                // cancelled.
                const std::string id = t.receipt() ? t.receipt()->id : "";
                if (!t.cancel(Clock::now(), reopenAfter)) {
                  return frame("cancel_receipt", "error", "İptal edilecek açık fiş bulunamadı");
                }
                json::Value data = json::record({{"receiptId", id}});
                return frame("cancel_receipt", "success", "Fiş iptal edildi", &data);
              }};
}

Step reportStep(Millis delay, bool z) {
  return Step{delay, [z](Terminal& t) {
                // Checked as the step runs, so a receipt opened after planning also blocks the Z
                // report. An X report is allowed with a receipt open.
                if (z && t.receipt()) {
                  return frame("z_report", "error", "Açık fiş varken Z raporu alınamaz — fişi tamamlayın veya iptal edin");
                }
                // A Z report closes the day and shows the totals closeDay() returns; an X report
                // reads the running day and changes nothing.
                const Terminal::DayTotals d = z ? t.closeDay() : t.day();
                json::Value data = json::record({{"zNo", d.zNo},
                                          {"receiptNo", d.receipts},
                                          {"date", nowText()},
                                          {"fiscal", fiscalData(d)}});
                return z ? frame("z_report", "success", "Z raporu yazdırıldı", &data)
                         : frame("x_report", "success", "X raporu yazdırıldı", &data);
              }};
}

// The table is written into the text at once, so the pointer to the local `table` isn't kept.
Step tableStep(Millis delay, std::string type, json::Value table) {
  return fixed(delay, frame(type, "success", "", &table));
}

Plan planOperation(const Request& req, const Terminal& t, const Timing& timing) {
  const Millis gap = timing.messageGap;
  Plan p;
  // Comes first so that an unreadable request is never matched by its type.
  if (!req.valid) {
    p.steps.push_back(fixed(gap, frame("", "jsonError", "Geçersiz istek: JSON okunamadı")));
  } else if (req.type == "batch_sale") {
    p = planSale(req, t, timing, std::nullopt, "");
  } else if (req.type == "receipt_status") {
    // Reads the receipt when the step runs, so the answer shows the state at that moment and not
    // at planning time.
    p.steps.push_back(Step{gap, [](Terminal& term) {
                             json::Value data = receiptStateData(term.receipt());
                             return frame("receipt_status", "success", "", &data);
                           }});
  } else if (req.type == "cancel_receipt") {
    p.steps.push_back(cancelStep(gap, timing.reopenAfter));
  } else if (req.type == "get_vats") {
    p.steps.push_back(tableStep(gap, req.type, vatTable()));
  } else if (req.type == "get_departments") {
    p.steps.push_back(tableStep(gap, req.type, departmentTable()));
  } else if (req.type == "get_bank_list") {
    p.steps.push_back(tableStep(gap, req.type, bankTable()));
  } else if (req.type == "x_report" || req.type == "z_report") {
    p.steps.push_back(reportStep(timing.report, req.type == "z_report"));
  } else {
    p.steps.push_back(fixed(gap, frame(req.type, "error", "Desteklenmeyen işlem: " + req.type)));
  }
  return p;
}

// Groups of 8, 4, 4, 4 and 12 hex digits. One draw gives 32 bits, so the last group takes two. The
// masks are needed because the width in the format is a minimum and wouldn't shorten a longer
// number.
std::string newPairingId() {
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> d;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:08x}{:04x}", d(rd), d(rd) & 0xffff, d(rd) & 0xffff,
                     d(rd) & 0xffff, d(rd), d(rd) & 0xffff);
}

Plan planPair(const Request& req, const Timing& timing, const PairInfo& info) {
  Plan p;
  if (!req.valid || req.type != "pair") {
    p.steps.push_back(fixed(timing.messageGap, frame("pair", "error", "Geçersiz eşleşme isteği")));
    return p;
  }
  // The id is drawn and the pairing counted when the step runs, so an answer cut off before this
  // step counts no pairing.
  p.steps.push_back(Step{timing.messageGap, [info](Terminal& t) {
                           t.pairings += 1;
                           json::Value data = json::record({{"success", true},
                                                     {"pairingId", newPairingId()},
                                                     {"rootCAPEM", info.rootPEM},
                                                     {"reconnectUrl", info.reconnectURL},
                                                     {"deviceSerial", info.serial}});
                           return frame("pair", "success", "Eşleşme başarılı", &data);
                         }});
  return p;
}

std::string defaultFailText(const Request& req) {
  return req.link == Link::Pairing ? "Eşleşme reddedildi" : "İşlem başarısız";
}

// The given frames are repeated in turn: a count of 5 with two frames sends 0, 1, 0, 1, 0. Without
// frames, numbered notices starting at 1 are made. A count of 0 gives no steps.
std::vector<Step> burstSteps(const Behaviour& b) {
  std::vector<Step> out;
  for (int i = 0; i < b.count; ++i) {
    if (!b.frames.empty()) {
      out.push_back(fixed(Millis(0), b.frames[static_cast<std::size_t>(i) % b.frames.size()]));
      continue;
    }
    json::Value data = json::record({{"seq", i + 1}});
    out.push_back(fixed(Millis(0), frame("notification", "info", "Kağıt azalıyor", &data)));
  }
  return out;
}

// Applies a behaviour to the normal answer.
Plan shape(Plan p, const Behaviour& b, const Request& req, const Timing& timing) {
  // `k` is how many normal steps come before the disturbance. A negative `after` means none, or
  // all of them for a burst. It is capped at the plan's length, so the iterator sums below stay in
  // range: 10 on a plan of 4 steps gives 4.
  const std::size_t wanted = b.after >= 0 ? static_cast<std::size_t>(b.after)
                             : b.action == Action::Burst ? p.steps.size() : 0;
  const std::size_t k = std::min(wanted, p.steps.size());
  const Plan::End cut = b.closeFrame ? Plan::End::CloseFrame : Plan::End::Cut;
  switch (b.action) {
    case Action::Answer:
    case Action::PaymentError:  // shaped while planning the sale
      break;
    case Action::Silence:
      // The pause is added to the step's own delay, and the steps after it stay in the plan. With
      // `k` at the end there is no step left to hold back.
      if (k < p.steps.size()) p.steps[k].delay += b.pause.value_or(timing.silence);
      if (b.thenCut) p.end = cut;
      break;
    case Action::Close:
      // The steps from `k` on are discarded, so their changes to the receipt never happen.
      p.steps.resize(k);
      p.end = cut;
      break;
    case Action::Drop:
      // Unlike Close, the rest of the answer is kept in `late`. It must be moved there before the
      // resize, which destroys those elements.
      p.late.assign(std::make_move_iterator(p.steps.begin() + static_cast<std::ptrdiff_t>(k)),
                    std::make_move_iterator(p.steps.end()));
      p.steps.resize(k);
      p.end = cut;
      break;
    case Action::Garbage:
      // The unreadable text takes the place of all remaining steps, while the plan's end is left
      // as it was.
      p.steps.resize(k);
      p.steps.push_back(fixed(timing.messageGap, b.frames.empty() ? kGarbage : b.frames.front()));
      break;
    case Action::Burst: {
      auto burst = burstSteps(b);
      // The normal steps all stay; the burst goes in between them, or after the last one by
      // default.
      p.steps.insert(p.steps.begin() + static_cast<std::ptrdiff_t>(k), std::make_move_iterator(burst.begin()),
                     std::make_move_iterator(burst.end()));
      break;
    }
    case Action::Fail:
      // With `after` unset the failure is the whole answer; otherwise the first `k` normal
      // messages, with their effects on the terminal, come before it.
      p.steps.resize(k);
      p.steps.push_back(fixed(timing.messageGap, frame(req.type, b.status.empty() ? "error" : b.status,
                                                       b.message.empty() ? defaultFailText(req) : b.message)));
      break;
    case Action::Reply:
      // Replaces the whole answer and ignores `after`. Since no normal step runs, the terminal's
      // state stays untouched; an empty frame list sends nothing.
      p.steps.clear();
      for (const auto& f : b.frames) p.steps.push_back(fixed(timing.messageGap, f));
      break;
  }
  return p;
}

}  // namespace

std::string_view linkName(Link l) { return l == Link::Pairing ? "pairing" : "operating"; }

// "data" is left out entirely when the pointer is null. The value is read during the call, so a
// local is fine.
std::string frame(std::string_view type, std::string_view status, std::string_view message, const json::Value* data) {
  json::Writer w;
  w.beginObject();
  w.key("type").string(type);
  w.key("status").string(status);
  w.key("message").string(message);
  if (data) {
    w.key("data");
    json::write(w, *data);
  }
  w.endObject();
  return w.take();
}

Plan planFor(const Request& req, const Behaviour& b, const Terminal& t, const Timing& timing, const PairInfo& pair) {
  // Comes before the payment error test, so that behaviour leaves a pairing answer as it is.
  if (req.link == Link::Pairing) return shape(planPair(req, timing, pair), b, req, timing);
  if (b.action == Action::PaymentError) {
    const std::string text = b.message.empty() ? "İşlem reddedildi" : b.message;
    // Returned without shape(), as planSale() has already placed the error. For other operations
    // the error below replaces the answer, so a Z report closes no day.
    if (req.type == "batch_sale") return planSale(req, t, timing, b.paid, text);
    Plan p;
    p.steps.push_back(fixed(timing.messageGap, frame(req.type, "paymentError", text)));
    return p;
  }
  return shape(planOperation(req, t, timing), b, req, timing);
}

}  // namespace dravon::sim
