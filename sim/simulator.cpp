/*
 * Runs a simulated payment terminal behind a pairing link, an operating link and an optional
 * control listener. A frame passes through receive, which records it and takes a scripted
 * behaviour, then plan, which turns the two into steps, and emit, which makes each step's text
 * when it is due. Queue, terminal, timing, late steps and counters are shared under mu, while
 * sockets, link lists and waiters belong to the event loop, which other threads reach through
 * runOnLoop. Simulator forwards to a shared Impl that posted work keeps alive; start binds ports
 * and applies the scenario before serving, and SimulatorThread adds a loop and thread.
 */
#include "sim/simulator.hpp"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sim/impl.hpp"

namespace dravon::sim {

using Impl = Simulator::Impl;

namespace {

constexpr auto kLoopWait = std::chrono::seconds(5);

// Each step runs only while ec is clear, so the message returned belongs to the first step that
// failed.
Result<asio::ssl::context> serverContext(const CertKey& leaf) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3,
                  ec);
  if (!ec) ctx.use_certificate_chain(asio::buffer(leaf.certPEM), ec);
  if (!ec) ctx.use_private_key(asio::buffer(leaf.keyPEM), asio::ssl::context::pem, ec);
  if (ec) return fail("TLS server settings failed: " + ec.message());
  return ctx;
}

// The behaviour scripted for a request: the first queued one meant for its
// link and its operation. Caller holds mu.
Behaviour takeBehaviour(std::deque<Behaviour>& queue, Link link, const std::string& type) {
  // Entries that do not match are stepped over and stay queued. With "pair" first and an empty op
  // second, an operating request takes the second and leaves "pair" for the next pairing.
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    const bool forPairing = it->op == "pair";
    if (forPairing != (link == Link::Pairing)) continue;
    if (!forPairing && !it->op.empty() && it->op != type) continue;
    Behaviour b = *it;
    // The copy is made first because erase destroys the entry, and returning at once avoids the
    // invalid iterator. With times 2, the first match leaves 1 and the second removes the entry; a
    // times of 0 or less still serves one match.
    if (--it->times <= 0) queue.erase(it);
    return b;
  }
  // A default Behaviour has the action Answer, so an unscripted request gets the normal answer.
  return Behaviour{};
}

// Wraps ready text as a step that ignores the terminal's state, so that it can wait in the same
// list as steps left over from an answer.
Step fixedFrame(Millis delay, std::string text) {
  return Step{delay, [text = std::move(text)](Terminal&) { return text; }};
}

}  // namespace

// ------------------------------------------------------------------ Impl

Impl::Impl(asio::any_io_executor e, Options o)
    : ex(std::move(e)), opts(std::move(o)), certs(makeCertificates("Dravon K2600 Simulator Root " + opts.serial, opts.leafCN)) {
  timing = opts.timing;
  terminal.receiptCycle = std::max<int64_t>(0, opts.receiptCycle);
  // A constructor has no Status to return, so the error stays in certs until start() reports it.
  if (!certs) return;
  const std::pair<std::optional<asio::ssl::context>*, const CertKey*> contexts[] = {
      {&tlsPrimary, &certs->leaf}, {&tlsOtherLeaf, &certs->otherLeaf}, {&tlsOtherRoot, &certs->foreignLeaf}};
  for (const auto& [ctx, leaf] : contexts) {
    auto made = serverContext(*leaf);
    if (!made) {
      // Storing the error destroys the certificates the table's pointers refer to, so the loop
      // must end here.
      certs = std::unexpected(made.error());
      return;
    }
    ctx->emplace(std::move(*made));
  }
}

// logMu hands lines from different threads to the callback one at a time. The methods here call
// log without holding mu, so a slow callback does not hold up the terminal's state.
void Impl::log(std::string_view line) {
  if (!opts.log || quiet) return;
  std::lock_guard lk(logMu);
  opts.log(line);
}

// Tells the caller's position relative to the loop. The recorded thread id is tried first; the
// io_context can be asked only if the executor is its own type, since target gives null for
// others. The running test comes before the stopped test, so a handler still executing after a
// stop counts as on the loop.
Impl::Where Impl::where() const {
  const auto id = loopThread.load();
  if (id == std::this_thread::get_id()) return Where::OnLoop;
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    if (io->running_in_this_thread()) return Where::OnLoop;
    if (io->context().stopped()) return Where::LoopStopped;
  }
  return id == std::thread::id{} ? Where::LoopNotYetRun : Where::OffLoop;
}

// Runs fn where the sockets may be touched. A call already on the loop runs it directly, since
// waiting there would block the thread that has to do the work. On the paths that post, fn can
// outlive the caller, so it must own what it captures.
void Impl::runOnLoop(std::function<void()> fn) {
  switch (where()) {
    case Where::OnLoop:
    case Where::LoopStopped:  // nothing else touches the sockets now
      return fn();
    case Where::LoopNotYetRun:
      // No link can exist yet; the change applies when the loop starts,
      // right after the accept loops it was handed first.
      asio::post(ex, std::move(fn));
      return;
    case Where::OffLoop:
      break;
  }
  // The promise is shared with the handler because the caller may give up after kLoopWait while
  // the handler is still queued and will set it later.
  auto done = std::make_shared<std::promise<void>>();
  auto ready = done->get_future();
  asio::post(ex, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  if (ready.wait_for(kLoopWait) != std::future_status::ready) {
    log("[SIM] Warning: the event loop did not take a change within 5 s; it applies when the loop runs");
  }
}

// Wakes both kinds of waiter: threads blocked in waitUntil through the condition variable, and
// coroutines in asyncWaitUntil by cancelling their timers. The timers are touched on the loop
// only, so a call from another thread posts that part.
void Impl::notifyChanged() {
  changed.notify_all();
  auto wake = [self = shared_from_this()] {
    for (auto& w : self->waiters) w->cancel();
  };
  if (loopThread.load() == std::this_thread::get_id()) {
    wake();
  } else {
    asio::post(ex, wake);
  }
}

// Turns a frame into a job for plan. A frame that is not an object with a string "type" still
// yields a job, marked invalid, and is counted and kept like the others.
Job Impl::receive(Link link, std::string_view text) {
  Job job;
  job.request.link = link;
  if (auto root = json::parseView(text); root && root->kind == json::Kind::Object) {
    const json::Node* type = root->find("type");
    if (type && type->kind == json::Kind::String) {
      job.request.valid = true;
      job.request.type = type->str;
    }
    if (const json::Node* data = root->find("data")) job.request.data.assign(data->raw);
  }
  log(fmt::format("{} ← {}", link == Link::Pairing ? "[PAIR]" : "[WSS]", logText(text)));

  Received r;
  r.link = link;
  r.valid = job.request.valid;
  r.type = job.request.type.substr(0, kKeptBytes);
  // Data of 70,000 bytes exceeds the 65,536 kept, so data stays empty and text holds the frame's
  // first 65,536 bytes. An invalid frame keeps its text at any length.
  r.cut = job.request.data.size() > kKeptBytes || (!r.valid && text.size() > kKeptBytes);
  if (r.valid && !r.cut) r.data = job.request.data;
  if (!r.valid || r.cut) r.text = std::string(text.substr(0, kKeptBytes));
  {
    std::lock_guard lk(mu);
    r.seq = ++counters.requests;
    kept.push_back(std::move(r));
    // Numbering goes on when old entries go: after 1,001 requests the list runs from seq 2 to
    // 1001.
    if (kept.size() > kKeptRequests) kept.pop_front();
    // An invalid frame uses up no scripted behaviour. Taking it under the same lock as the
    // numbering gives behaviours out in the order of seq.
    if (job.request.valid) job.behaviour = takeBehaviour(queue, link, job.request.type);
  }
  if (job.behaviour.action != Action::Answer) {
    log(fmt::format("[SIM] scripted behaviour \"{}\" for {}", actionName(job.behaviour.action),
                    logText(job.request.type, 100)));
  }
  notifyChanged();
  return job;
}

// The pairing details are filled in for the pairing link only. Terminal, timing and behaviour are
// then read under one lock, so a scenario applied meanwhile affects this plan wholly or not at
// all.
Plan Impl::plan(const Job& job, const std::string& localHost) {
  PairInfo pair;
  if (job.request.link == Link::Pairing) pair = PairInfo{opts.serial, certs->root.certPEM, reconnectURL(localHost)};
  std::lock_guard lk(mu);
  terminal.refresh(Clock::now());
  return planFor(job.request, job.behaviour, terminal, timing, pair);
}

// The text is made at sending time, not at planning time, so it reflects what happened to the
// terminal in between. Waiters are notified after mu is released, because a step may change what
// they watch.
std::string Impl::emit(Step& step) {
  std::string text;
  {
    std::lock_guard lk(mu);
    terminal.refresh(Clock::now());
    text = step.emit(terminal);
  }
  notifyChanged();
  return text;
}

void Impl::keepLate(std::vector<Step> steps) {
  if (steps.empty()) return;
  log(fmt::format("[SIM] {} message(s) kept for the next operating link", steps.size()));
  std::lock_guard lk(mu);
  late.insert(late.end(), std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
}

// The exchange empties the list under the lock, so each kept step is handed out once.
std::vector<Step> Impl::takeLate() {
  std::lock_guard lk(mu);
  return std::exchange(late, {});
}

// The reference stays valid without the lock because the contexts are filled in the constructor
// and a change of identity only selects another one.
asio::ssl::context& Impl::tlsContext() {
  std::lock_guard lk(mu);
  switch (identity) {
    case Identity::OtherLeaf:
      return *tlsOtherLeaf;
    case Identity::OtherRoot:
      return *tlsOtherRoot;
    case Identity::Primary:
      break;
  }
  return *tlsPrimary;
}

bool Impl::admit(const std::shared_ptr<LinkHandle>& link) {
  loopThread = std::this_thread::get_id();
  // Links are held weakly, so those already gone are removed first; otherwise they would count
  // towards kMaxLinks.
  std::erase_if(links, [](const auto& w) { return w.expired(); });
  if (stopped || links.size() >= kMaxLinks) return false;
  links.push_back(link);
  return true;
}

void Impl::linkClosed(bool operating) {
  if (operating) count([](Counters& c) { --c.linksOpen; });
}

Status Impl::apply(const Scenario& s) {
  bool refuseChanged = false;
  {
    std::lock_guard lk(mu);
    // Checked before anything is changed, so a refused scenario leaves no part of itself behind.
    // The limit counts entries, not their times: one behaviour with times 50 counts as one.
    if (queue.size() + s.next.size() > kMaxQueued) {
      return fail(fmt::format("too many behaviours waiting (at most {})", kMaxQueued));
    }
    queue.insert(queue.end(), s.next.begin(), s.next.end());
    // Replaces the whole timing, so members the scenario left out go back to the defaults, not to
    // the values in force. It comes before the late frames, which use the new messageGap.
    if (s.timing) timing = *s.timing;
    if (s.receipt) terminal.setup(*s.receipt, Clock::now());
    if (s.identity) identity = *s.identity;
    if (s.refuse && *s.refuse != refuse) {
      refuse = *s.refuse;
      refuseChanged = true;
    }
    for (const auto& f : s.late) late.push_back(fixedFrame(timing.messageGap, f));
  }
  const bool empty = s.next.empty() && !s.receipt && !s.refuse && !s.identity && s.late.empty() && !s.timing;
  if (!empty) log(fmt::format("[SIM] scenario: {} behaviour(s) queued{}{}{}{}", s.next.size(),
                  s.receipt ? ", receipt set" : "", s.refuse ? fmt::format(", refuse {}", refuseName(*s.refuse)) : "",
                  s.identity ? fmt::format(", identity {}", identityName(*s.identity)) : "",
                  s.late.empty() ? "" : fmt::format(", {} late frame(s)", s.late.size())));
  // Done after mu is released: runOnLoop may wait for the loop, and handlers there take mu
  // themselves. Before start() has finished nothing is posted, and start() updates the listeners
  // itself.
  if (refuseChanged && started) runOnLoop([self = shared_from_this()] { self->updateListeners(); });
  return {};
}

void Impl::resetState() {
  bool refuseChanged = false;
  {
    std::lock_guard lk(mu);
    queue.clear();
    terminal.setup(ReceiptSetup{}, Clock::now());
    terminal.pairings = 0;
    identity = Identity::Primary;
    timing = opts.timing;
    late.clear();
    kept.clear();
    // Open links survive a reset and each will lower linksOpen when it closes. Starting that
    // unsigned count from 0 would make it wrap around.
    counters = Counters{.linksOpen = counters.linksOpen};
    refuseChanged = refuse != Refuse::None;
    refuse = Refuse::None;
  }
  log("[SIM] reset");
  if (refuseChanged && started) runOnLoop([self = shared_from_this()] { self->updateListeners(); });
  notifyChanged();
}

// The flag is shared because the posted work may run after this call has stopped waiting. The
// result is therefore true only if the frames were queued on a link before the return.
bool Impl::sendNow(std::vector<std::string> frames) {
  auto sent = std::make_shared<std::atomic<bool>>(false);
  runOnLoop([self = shared_from_this(), frames = std::move(frames), sent]() mutable {
    auto link = self->current.lock();
    if (!link) return;
    for (auto& f : frames) link->push(std::move(f));
    *sent = true;
  });
  return *sent;
}

bool Impl::dropLink() {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  runOnLoop([self = shared_from_this(), dropped] {
    auto link = self->current.lock();
    if (!link) return;
    link->cut("dropped by the control API");
    *dropped = true;
  });
  return *dropped;
}

bool Impl::closeLink(std::string partial, uint16_t code, std::string reason) {
  // A control frame carries at most 125 bytes and the close code takes 2, which leaves 123.
  if (reason.size() > 123) reason.resize(123);  // what a close frame can carry
  auto done = std::make_shared<std::atomic<bool>>(false);
  runOnLoop([self = shared_from_this(), done, partial = std::move(partial), code, reason = std::move(reason)]() mutable {
    auto link = self->current.lock();
    if (!link) return;
    link->closeWith(std::move(partial), code, std::move(reason));
    *done = true;
  });
  return *done;
}

void Impl::stopAll() {
  // Set first, so that admit refuses a connection still on its way in and the coroutines woken
  // below leave their loop.
  stopped = true;
  for (Listener* l : {&pairing, &secure, &control}) {
    boost::system::error_code ec;
    if (l->acceptor) l->acceptor->close(ec);
  }
  for (auto* list : {&links, &controls}) {
    for (auto& w : *list) {
      if (auto link = w.lock()) link->cut("simulator stopped");
    }
    list->clear();
  }
  for (auto& w : waiters) w->cancel();
  // Set last, so that lines logged by the steps above still reach the callback.
  quiet = true;
}

Counters Impl::snapshot() const {
  std::lock_guard lk(mu);
  return snapshotLocked();
}

// Caller holds mu. The pairing count lives in the terminal and is copied in here, which is why
// resetState clears it separately.
Counters Impl::snapshotLocked() const {
  Counters c = counters;
  c.pairings = static_cast<uint64_t>(terminal.pairings);
  return c;
}

std::string Impl::reconnectURL(const std::string& host) const {
  return fmt::format("wss://{}:{}/ws", host, securePortNo.load());
}

std::string Impl::advertisedHost() const {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(opts.host, ec);
  if (ec || a.is_unspecified()) return "127.0.0.1";
  return urlHost(a);
}

// ------------------------------------------------------------- Simulator

Simulator::Simulator(asio::any_io_executor ex, Options opts)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(opts))) {}

Simulator::~Simulator() { stop(); }

Status Simulator::start() {
  auto& d = *impl_;
  if (!d.certs) return std::unexpected(d.certs.error());
  if (d.started) return {};
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(d.opts.host, ec);
  if (ec) return fail(fmt::format("host {} is not an IP address", d.opts.host));
  for (int port : {d.opts.pairPort, d.opts.securePort, d.opts.controlPort}) {
    if (port < -1 || port > 65535) return fail(fmt::format("port {} is out of range", port));
  }
  auto bindAll = [&]() -> Status {
    if (auto st = bindListener(d.ex, d.pairing, {addr, static_cast<uint16_t>(d.opts.pairPort)}); !st) return st;
    if (auto st = bindListener(d.ex, d.secure, {addr, static_cast<uint16_t>(std::max(d.opts.securePort, 0))}); !st) {
      return st;
    }
    if (d.opts.controlPort < 0) return {};
    return bindListener(d.ex, d.control, {asio::ip::address_v4::loopback(), static_cast<uint16_t>(d.opts.controlPort)});
  };
  // If one port cannot be bound, those bound before it are closed again, so a failed start does
  // not hold them.
  if (auto st = bindAll(); !st) {
    for (Listener* l : {&d.pairing, &d.secure, &d.control}) {
      if (l->acceptor) l->acceptor->close(ec);
    }
    return st;
  }
  // Read from the bound endpoints, since a requested port 0 lets the system choose the number.
  d.pairPortNo = d.pairing.endpoint.port();
  d.securePortNo = d.secure.endpoint.port();
  d.controlPortNo = d.control.acceptor ? d.control.endpoint.port() : 0;
  if (auto st = d.apply(d.opts.scenario); !st) return st;
  // Refusals of the start scenario close their ports before any task uses them.
  d.updateListeners();
  startLinkListeners(impl_);
  if (d.control.acceptor) startControlListener(impl_);
  d.started = true;
  return {};
}

void Simulator::stop() {
  // The exchange lets one caller through, so the destructor may follow an explicit stop(). The
  // lambda holds the Impl, which keeps it alive if the loop takes the work after the Simulator is
  // gone.
  if (!impl_->started.exchange(false)) return;
  impl_->runOnLoop([d = impl_] { d->stopAll(); });
}

uint16_t Simulator::pairPort() const { return impl_->pairPortNo; }
uint16_t Simulator::securePort() const { return impl_->securePortNo; }
uint16_t Simulator::controlPort() const { return impl_->controlPortNo; }

std::string Simulator::pairURL() const {
  return fmt::format("ws://{}:{}/orders", impl_->advertisedHost(), pairPort());
}
std::string Simulator::reconnectURL() const { return impl_->reconnectURL(impl_->advertisedHost()); }
std::string Simulator::rootPEM() const { return impl_->certs ? impl_->certs->root.certPEM : ""; }
std::string Simulator::rootFingerprint() const { return impl_->certs ? impl_->certs->rootFingerprint : ""; }
std::string Simulator::identity() const { return impl_->certs ? impl_->certs->leaf.identity : ""; }
std::string Simulator::otherIdentity() const { return impl_->certs ? impl_->certs->otherLeaf.identity : ""; }

Status Simulator::apply(const Scenario& s) { return impl_->apply(s); }
Status Simulator::next(Behaviour b) {
  Scenario s;
  s.next.push_back(std::move(b));
  return impl_->apply(s);
}
// The result can be dropped because apply fails only on too many behaviours, and this scenario
// adds none. The same holds for setRefuse and setIdentity.
void Simulator::setReceipt(const ReceiptSetup& r) {
  Scenario s;
  s.receipt = r;
  (void)impl_->apply(s);
}
void Simulator::setRefuse(Refuse r) {
  Scenario s;
  s.refuse = r;
  (void)impl_->apply(s);
}
void Simulator::setIdentity(Identity i) {
  Scenario s;
  s.identity = i;
  (void)impl_->apply(s);
}
void Simulator::reset() { impl_->resetState(); }
bool Simulator::sendNow(std::vector<std::string> frames) { return impl_->sendNow(std::move(frames)); }
bool Simulator::dropLink() { return impl_->dropLink(); }
bool Simulator::closeLink(std::string partial, uint16_t code, std::string reason) {
  return impl_->closeLink(std::move(partial), code, std::move(reason));
}

std::vector<Received> Simulator::received() const {
  std::lock_guard lk(impl_->mu);
  return {impl_->kept.begin(), impl_->kept.end()};
}

Counters Simulator::counters() const { return impl_->snapshot(); }

// The predicate runs with mu held, so it must use the counters it is given and not call counters()
// or received(), which lock mu again. It is tested before waiting, so a condition that already
// holds returns at once.
bool Simulator::waitUntil(const std::function<bool(const Counters&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->changed.wait_for(lk, timeout, [&] { return pred(impl_->snapshotLocked()); });
}

// n is a total since the last reset, not a number of further requests.
bool Simulator::waitForRequests(uint64_t n, std::chrono::milliseconds timeout) const {
  return waitUntil([n](const Counters& c) { return c.requests >= n; }, timeout);
}

asio::awaitable<bool> Simulator::asyncWaitUntil(std::function<bool(const Counters&)> pred,
                                               std::chrono::milliseconds timeout) {
  auto d = impl_;
  d->loopThread = std::this_thread::get_id();
  auto timer = std::make_shared<asio::steady_timer>(d->ex);
  d->waiters.push_back(timer);
  const auto deadline = Clock::now() + timeout;
  bool held = false;
  for (;;) {
    // Tested before the deadline, so a condition met just as time runs out still counts. There is
    // no suspension between this test and the wait, and timers are cancelled on the loop, so a
    // change in between is not missed.
    if (pred(d->snapshot())) {
      held = true;
      break;
    }
    if (Clock::now() >= deadline || d->stopped) break;
    // The deadline is fixed, so repeated wake-ups do not lengthen the wait. as_tuple returns the
    // cancellation as a value; without it, each wake-up would throw.
    timer->expires_at(deadline);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::erase(d->waiters, timer);
  co_return held;
}

// ------------------------------------------------------- SimulatorThread

Result<std::unique_ptr<SimulatorThread>> SimulatorThread::start(Options opts) {
  std::unique_ptr<SimulatorThread> t(new SimulatorThread());
  t->sim_ = std::make_unique<Simulator>(t->io_.get_executor(), std::move(opts));
  // Started before the thread exists, so nothing runs concurrently with the binding. On failure
  // the thread is not joinable and the destructor returns early.
  if (auto st = t->sim_->start(); !st) return std::unexpected(st.error());
  // Once the loop has run its first turn, calls from other threads wait for
  // their changes to take effect.
  std::promise<void> running;
  asio::post(t->io_, [&running] { running.set_value(); });
  t->thread_ = std::thread([io = &t->io_] { io->run(); });
  running.get_future().wait();
  return t;
}

SimulatorThread::~SimulatorThread() {
  if (!thread_.joinable()) return;
  // The order matters: stop() needs the running loop to close the links, the join ensures no
  // handler is still executing, and only then is the simulator destroyed, while its io_context
  // still exists.
  sim_->stop();
  io_.stop();
  thread_.join();
  sim_.reset();
}

}  // namespace dravon::sim
