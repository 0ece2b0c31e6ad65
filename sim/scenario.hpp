#pragma once
// What the simulated terminal does: its pace, the behaviours scripted for
// coming operations, and the receipt it holds. One JSON form serves the
// scenario file, the control API's POST /next and tests (parseScenario).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dravon::sim {

using Millis = std::chrono::milliseconds;

// The two links a bridge opens: the plain pairing link and the TLS operating link.
enum class Link { Pairing, Operating };
std::string_view linkName(Link l);

// How long the terminal takes. The defaults are a real terminal's pace;
// tests shorten them.
struct Timing {
  Millis messageGap{300};     // between the messages of one answer
  Millis payment{3000};       // a card payment, before its "paymentSuccess"
  Millis report{2000};        // printing an X or Z report
  Millis silence{100'000};    // "silence": longer than the bridge's 75 s wait
  Millis lateDelay{2000};     // after a reconnect, before late results go out
  Millis reopenAfter{1500};   // a receipt that comes back after a cancel
  Millis handshake{10'000};   // TCP to WebSocket opening of one connection
  Millis openDelay{0};        // before the TLS handshake of an operating-link connection: a terminal slow to answer
  Millis idle{300'000};       // a link on which nothing arrives is closed
};

enum class Action {
  Answer,        // the terminal's normal answer
  Silence,       // `after` messages, then nothing for `pause`, then the rest
  Close,         // `after` messages, then the connection is cut; the rest is lost
  Drop,          // `after` messages, cut; the rest goes out on the next operating link
  Garbage,       // `after` messages, then one frame that is not JSON (`frames[0]`)
  Burst,         // the normal answer with `count` unsolicited messages at `after`
  Fail,          // `after` messages, then a final `status` with `message`
  PaymentError,  // batch_sale: lines, `paid` payments, then "paymentError" `message`
  Reply,         // `frames` exactly as given instead of the answer
};

// One scripted behaviour, for the next `times` operations it matches.
struct Behaviour {
  std::string op;  // empty: any operating-link operation; "pair": a pairing
  int times = 1;
  Action action = Action::Answer;
  int after = -1;                  // messages of the answer first; -1: 0, or the whole answer for Burst
  std::optional<Millis> pause;     // Silence; default Timing::silence
  int count = 0;                   // Burst
  int paid = 0;                    // PaymentError
  std::string status;              // Fail; default "error"
  std::string message;             // Fail, PaymentError; defaults are Turkish terminal texts
  std::vector<std::string> frames; // Reply, Garbage, Burst (templates, used in turn)
  bool closeFrame = false;         // Close, Drop: a WebSocket close (1000) instead of a cut
  bool thenCut = false;            // Silence: the link is cut right after the answer's last message
};

enum class ReceiptKind { None, Unpaid, Paid, Unprintable };

// A receipt left open on the terminal.
struct ReceiptSetup {
  ReceiptKind kind = ReceiptKind::None;
  std::string receiptId;            // empty: the terminal numbers it
  int items = 2;
  int payments = -1;                // -1: none when unpaid, one otherwise
  std::string error;                // Unprintable; default "Yazıcıda kâğıt yok"
  int reopen = 0;                   // times it comes back after a cancel
  std::optional<Millis> closeAfter; // the terminal completes it by itself
};

enum class Refuse { None, Secure, Pairing, All };   // ports that refuse connections
enum class Identity { Primary, OtherLeaf, OtherRoot };  // certificate presented

struct Scenario {
  std::vector<Behaviour> next;
  std::optional<ReceiptSetup> receipt;
  std::optional<Refuse> refuse;
  std::optional<Identity> identity;
  std::vector<std::string> late;  // frames for the start of the next operating link
  std::optional<Timing> timing;   // members not given keep their defaults
};

// Parses a scenario object; a lone behaviour object (it has "do") or an
// array of them is read as {"next": [...]}. Unknown members and values out of
// range are errors, so that a typo in a scenario file does not go unnoticed.
Result<Scenario> parseScenario(std::string_view json);

std::string_view actionName(Action a);
std::string_view refuseName(Refuse r);
std::string_view identityName(Identity i);

}  // namespace dravon::sim
