// dravon-sim: the simulated Dravon K2600 terminal as a program, for
// point-of-sale developers who work against the bridge without the hardware.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "sim/simulator.hpp"

namespace {

using namespace dravon::sim;

// 1,048,576 bytes, the 1 MiB named in the error text of readScenario().
constexpr std::size_t kMaxScenarioFile = 1 << 20;

const char kHelp[] = R"(dravon-sim — a Dravon K2600 payment terminal, simulated

Usage: dravon-sim [options]

It serves what a real terminal serves: the pairing link (plain WebSocket,
path /orders) and, after pairing, the operating link (TLS WebSocket, path /ws)
with its own root certificate and a leaf signed by it, made afresh at every
start. It answers every operation of the bridge with realistic messages, and
can be told to misbehave: per operation, from a scenario file or through a
small control API on 127.0.0.1.

Options:
  --host ADDR          address to listen on (default 127.0.0.1; 0.0.0.0 for
                       every address — the control API stays on 127.0.0.1)
  --pair-port N        pairing port (default 3001; 0: any free port)
  --secure-port N      operating-link port (default 3000; 0: any free port)
  --control-port N     control API port (default 3002; 0: any; "none": off)
  --serial TEXT        serial number handed out at pairing (default K2600SIM0001)
  --cn TEXT            common name of the terminal's certificate (default: the serial)
  --no-cn              a certificate without common name (the bridge then
                       pins "spki:" and 16 hex digits)
  --scenario FILE      behaviours and state to start with (format below)
  --receipt-cycle N    receipt ids start again after N receipts, as on a
                       replaced or reset terminal or a new fiscal day
                       (default 0: they only rise)
  --help               this text

At start it prints its addresses, the identity of its certificate and the
SHA-256 fingerprint of its root, then one line per message received (←) and
sent (→), with control characters escaped.

Pairing the bridge with it (the bridge on its default port 9096, KEY its API key):
  curl -s -X POST http://127.0.0.1:9096/api/pair -H "Authorization: Bearer KEY" \
       -d '{"ip":"127.0.0.1","port":3001}'
  curl -s http://127.0.0.1:9096/api/pair/status -H "Authorization: Bearer KEY"
Then sell:
  curl -s -X POST http://127.0.0.1:9096/api/sale -H "Authorization: Bearer KEY" \
       -d '{"data":{"orderNo":"A-1","item":[{"name":"Çay","price":1500,"quantity":2,"vat":10}],
            "payments":[{"type":1,"price":3000}]}}'

Normal answers (amounts in kuruş):
  batch_sale       one itemSuccess per line, one paymentSuccess per payment (one
                   taken at the terminal when the sale has none), then success
                   with receiptId, receiptNo, zNo and totals; a sale sent while
                   an unpaid receipt is open lands on that receipt; while a paid
                   or unprintable one is open: itemError "Ödeme işlemi
                   başladıktan sonra ürün eklenemez"
  receipt_status   success; data {"status":"OPEN"|"IDLE","receiptId",
                   "receiptError","items":[...],"payments":[...],"total"}
  cancel_receipt   success, or error when no receipt is open
  get_vats, get_departments, get_bank_list   success with the terminal's table
  x_report, z_report   success with zNo, receiptNo, date and fiscal totals
                   (totalFmt, vatFmt); a Z report closes the day; refused
                   while a receipt is open

Control API (127.0.0.1 only):
  curl -s -X POST localhost:3002/next -d '{"op":"batch_sale","do":"paymentError","message":"Yetersiz bakiye"}'
  curl -s -X POST localhost:3002/next -d '{"receipt":{"state":"unpaid","items":2}}'
  curl -s localhost:3002/received            # requests so far, and counters
  curl -s 'localhost:3002/received?since=12' # only those after request 12
  curl -s localhost:3002/state               # receipt, queued behaviours, refusals
  curl -s -X POST localhost:3002/send -d '{"type":"batch_sale","status":"success","message":""}'
  curl -s -X POST localhost:3002/drop        # cut the operating link now
  curl -s -X POST localhost:3002/close -d '{"code":1001,"reason":"bye","partial":"{\"type\":"}'
                                             # a close frame (code 1000..4999, reason up to
                                             # 123 bytes); "partial" first sends the start of
                                             # a message that is never finished
  curl -s -X POST localhost:3002/reset       # forget behaviours, requests, receipt

Example scenarios ship in sim/scenarios/ (see its README.md): declined-card.json,
late-answer.json (a lost answer delivered late), silent-terminal.json and
merge.json (a sale landing on a receipt the bridge cancelled), e.g.
  dravon-sim --scenario sim/scenarios/declined-card.json

Scenario format (the file of --scenario and the body of POST /next; a lone
behaviour object or an array of behaviours is accepted too):
  {
    "next": [                                   behaviours, used in order
      {"op":"batch_sale","do":"silence","after":1,"ms":90000},
      {"op":"pair","do":"fail","message":"Eşleşme reddedildi"},
      {"do":"drop","after":2,"times":1}
    ],
    "receipt": {"state":"paid","items":3,"payments":1,"closeAfterMs":3000},
    "refuse": "secure",                         none | secure | pairing | all
    "identity": "otherLeaf",                    primary | otherLeaf | otherRoot
    "late": [{"type":"batch_sale","status":"success","message":""}],
    "timing": {"messageGapMs":300,"paymentMs":3000,"reportMs":2000,
               "silenceMs":100000,"lateDelayMs":2000,"reopenAfterMs":1500,
               "openDelayMs":0}
  }

A behaviour applies to the next operation it matches: "op" names one
("pair" for the pairing link), none matches any operating-link operation;
"times" (default 1) says for how many. "do" is one of:
  answer        the normal answer
  silence       "after" messages, then nothing for "ms" (default 100 s), then the rest
                (with "thenCut": true the connection is cut right after it)
  close         "after" messages, then the connection is cut (with "closeFrame":
                true a WebSocket close 1000 instead); the rest is lost
  drop          like close, but the rest goes out on the next operating link
                ("late results"), lateDelayMs after it opens
  garbage       "after" messages, then "text" (default: not JSON) as a frame
  burst         the answer plus "count" unsolicited messages at "after" (default:
                after the answer); "messages" gives their JSON, in turn
  fail          "after" messages, then "status" (default "error") with "message"
  paymentError  batch_sale: the lines, "paid" payments, then paymentError "message"
                (default "İşlem reddedildi")
  reply         "messages" sent exactly as given (a JSON string is sent as its text)
Receipt states: none, unpaid, paid, unprintable ("error" sets the printer
error text); "reopen": N makes the receipt come back N times after a cancel;
"closeAfterMs" makes the terminal complete it by itself.
In "timing", "openDelayMs" makes the terminal wait that long before the TLS
handshake of every operating-link connection, as a busy terminal does.
"refuse" closes ports so connections are refused; "identity" presents another
terminal's certificate (otherLeaf: same root, another name and key; otherRoot:
the terminal's name under a root the bridge never saw).
)";

// What the command line asks for. An empty scenarioFile means that none was given; main() loads
// the file into opts.scenario.
struct Args {
  Options opts;
  std::string scenarioFile;
  bool help = false;
};

// Local time of the machine, to the second.
std::string timestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:%Y/%m/%d %H:%M:%S}", tm);
}

// Accepts a whole decimal number from 0 to 65535 and leaves out unchanged on failure. "none"
// becomes -1 where allowed; a typed "-1" is refused, so the word is the only way to get it.
bool parsePort(std::string_view v, int& out, bool allowNone) {
  if (allowNone && v == "none") {
    out = -1;
    return true;
  }
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character that is no digit, so the end must be checked: "3000x"
  // gives 3000 with one character left over and fails. "70000" parses but is over the limit.
  if (ec != std::errc{} || end != v.data() + v.size() || n < 0 || n > 65535) return false;
  out = n;
  return true;
}

// Parses the command line; an error text on failure.
std::expected<Args, std::string> parseArgs(int argc, char** argv) {
  Args a;
  // Set here for the program; the pairing port keeps the default that Options brings along.
  a.opts.securePort = 3000;
  a.opts.controlPort = 3002;
  // Remembers that --cn or --no-cn was used. Without it the fallback after the loop would give a
  // certificate asked for without a name the serial after all.
  bool cnGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      // Parsing goes on after --help, so a wrong option later on the line is still reported as an
      // error instead of the help text.
      a.help = true;
      continue;
    }
    if (flag == "--no-cn") {
      a.opts.leafCN.reset();
      cnGiven = true;
      continue;
    }
    // An option that takes a value needs an entry here and a branch below. Without the entry it is
    // called unknown; without the branch its value ends up as the scenario file, which is the
    // final else.
    constexpr std::string_view kWithValue[] = {"--host", "--pair-port", "--secure-port", "--control-port",
                                               "--serial",  "--cn",       "--scenario", "--receipt-cycle"};
    if (std::find(std::begin(kWithValue), std::end(kWithValue), flag) == std::end(kWithValue)) {
      return std::unexpected(fmt::format("unknown option {} (see --help)", flag));
    }
    if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value (see --help)", flag));
    // The next argument is taken as it stands, even if it looks like an option: "--cn --no-cn"
    // sets the name to "--no-cn".
    const std::string value = argv[++i];
    bool ok = true;
    if (flag == "--host") {
      a.opts.host = value;
    } else if (flag == "--pair-port") {
      ok = parsePort(value, a.opts.pairPort, false);
    } else if (flag == "--secure-port") {
      ok = parsePort(value, a.opts.securePort, false);
    } else if (flag == "--control-port") {
      // Of the three ports, only this one may be "none".
      ok = parsePort(value, a.opts.controlPort, true);
    } else if (flag == "--serial") {
      a.opts.serial = value;
    } else if (flag == "--receipt-cycle") {
      int cycle = 0;
      // Borrows the port parser for its range check, by way of a local since it writes to an int.
      // After a failure cycle is still 0, but the check below then returns the error.
      ok = parsePort(value, cycle, false);  // a count up to 65535
      a.opts.receiptCycle = cycle;
    } else if (flag == "--cn") {
      a.opts.leafCN = value;
      cnGiven = true;
    } else {
      a.scenarioFile = value;
    }
    if (!ok) return std::unexpected(fmt::format("{}: not a {}: {}", flag, flag == "--receipt-cycle" ? "count" : "port", value));
  }
  // Done after the loop, so that the order of --serial and --cn does not matter. With just
  // "--serial ABC" the certificate is named ABC too.
  if (!cnGiven) a.opts.leafCN = a.opts.serial;
  return a;
}

// Reads and parses the file before the simulator exists. Errors come back as text with the path in
// front, ready for main() to print.
std::expected<Scenario, std::string> readScenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open scenario file {}", path));
  // One byte more than allowed, so that a file that is too large shows itself without being read
  // in full: 1,048,576 bytes pass, and a read that yields 1,048,577 is refused.
  std::string text(kMaxScenarioFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer leaves the stream in a failed state, which is normal here;
  // gcount() tells how much was really read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxScenarioFile) return std::unexpected(fmt::format("scenario file {} is larger than 1 MiB", path));
  auto s = parseScenario(text);
  if (!s) return std::unexpected(fmt::format("scenario file {}: {}", path, s.error().text()));
  return *s;
}

// To be called after a successful start(), because a port given as 0 has its real number only
// then.
void printBanner(const Simulator& sim, const Options& opts) {
  fmt::print("dravon-sim: Dravon K2600 terminal simulator\n");
  fmt::print("  pairing link:    {}\n", sim.pairURL());
  fmt::print("  operating link:  {}\n", sim.reconnectURL());
  // A control port of 0 from the simulator means that the API is off, unlike on the command line,
  // where 0 asks for any free port.
  if (sim.controlPort() != 0) {
    fmt::print("  control API:     http://127.0.0.1:{}/\n", sim.controlPort());
  } else {
    fmt::print("  control API:     none\n");
  }
  fmt::print("  serial:          {}\n", opts.serial);
  fmt::print("  identity:        {}\n", sim.identity());
  fmt::print("  root SHA-256:    {}\n", sim.rootFingerprint());
  // The doubled braces print as single ones. The host is cut out of the pairing URL: five
  // characters of scheme are skipped and the last colon ends it, as an IPv6 host has colons of its
  // own. With that colon at index 14, the nine characters from index 5 are printed.
  fmt::print("Pair the bridge with {{\"ip\":\"{}\",\"port\":{}}} on its /api/pair (see --help).\n",
             sim.pairURL().substr(5, sim.pairURL().rfind(':') - 5), sim.pairPort());
  // Output to a pipe or file is buffered in blocks, so without a flush a script waiting for the
  // addresses would not see them yet.
  std::fflush(stdout);
}

}  // namespace

// Exit status 2 means a wrong command line or scenario, 1 that the simulator could not start, and
// 0 the help text or a normal stop.
int main(int argc, char** argv) {
  auto args = parseArgs(argc, argv);
  if (!args) {
    fmt::print(stderr, "dravon-sim: {}\n", args.error());
    return 2;
  }
  // Comes before the scenario is read, so --help works even next to a file that is missing or
  // broken.
  if (args->help) {
    // The text must go through "{}": it is full of JSON braces, which fmt would otherwise take for
    // replacement fields.
    fmt::print("{}", kHelp);
    return 0;
  }
  if (!args->scenarioFile.empty()) {
    // Loaded before any port is opened, so a bad file ends the program without a terminal having
    // appeared.
    auto s = readScenario(args->scenarioFile);
    if (!s) {
      fmt::print(stderr, "dravon-sim: {}\n", s.error());
      return 2;
    }
    args->opts.scenario = std::move(*s);
  }
  // Has to be set before the Simulator is built from these options. Each line is flushed, so that
  // a reader behind a pipe can follow along.
  args->opts.log = [](std::string_view line) {
    fmt::print("{} {}\n", timestamp(), line);
    std::fflush(stdout);
  };

  // Declared before sim and signals, which use it, so it is destroyed after both.
  boost::asio::io_context io;
  Simulator sim(io.get_executor(), args->opts);
  if (auto st = sim.start(); !st) {
    fmt::print(stderr, "dravon-sim: {}\n", st.error().text());
    return 1;
  }
  printBanner(sim, args->opts);
  // The pending wait also counts as work, which keeps io.run() from returning while nothing else
  // is going on.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // The references stay valid because io.run() below runs this handler within main(). The
  // simulator is stopped first, and io.stop() then makes run() return even if work is left.
  signals.async_wait([&](const boost::system::error_code&, int) {
    sim.stop();
    io.stop();
  });
  // Everything runs on this one thread, which is what lets the link sessions do without locks for
  // their own queues.
  io.run();
  return 0;
}
