#include "peer/link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>

#include "api/checkin.h"
#include "common/format.h"
#include "log/log.h"

namespace bf::peer {

// ---- Connection ----

Conn::~Conn() { ::close(fd_); }

Result<std::size_t> Conn::Read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return Error(bf::format("read: %s", std::strerror(errno)));
  }
}

Status Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (shut_.load(std::memory_order_acquire)) return Error("write: connection closed");
    const ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(bf::format("write: %s", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

void Conn::Shutdown() {
  if (!shut_.exchange(true, std::memory_order_acq_rel)) ::shutdown(fd_, SHUT_RDWR);
}

// ---- Endpoint ----

Result<std::string> EndpointName(std::string_view path) {
  while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
  while (!path.empty() && path.back() == ' ') path.remove_suffix(1);
  std::string name;
  bool inRun = false;
  for (char c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      name.push_back(c);
      inRun = false;
    } else if (!inRun) {
      inRun = true;
      if (!name.empty()) name.push_back('_');
    }
  }
  if (name.empty() || name.find('?') != std::string::npos) return Error("invalid socket name");
  return name;
}

Result<std::string> ResolveEndpoint(std::string_view path) {
  if (auto name = EndpointName(path); !name) return name.error();
  while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
  while (!path.empty() && path.back() == ' ') path.remove_suffix(1);
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    return Error(bf::format("socket path longer than %d bytes", sizeof(sockaddr_un::sun_path) - 1));
  return std::string(path);
}

LinkClock LinkClock::Real() {
  LinkClock c;
  c.now = [] { return SteadyClock::now(); };
  c.sleep = [](Duration d, Channel<bool>& interrupt) {
    bool unused;
    (void)interrupt.recvFor(unused, d);
  };
  return c;
}

namespace {

// Opens the socket once: a connection, or errno.
std::pair<int, int> dialOnce(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, errno};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int e = errno;
    ::close(fd);
    return {-1, e};
  }
  // Reads and writes block; shutting the socket down ends them.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return {fd, 0};
}

}  // namespace

Result<ConnPtr> Connect(const std::string& socketPath, const LinkClock& clock, Duration budget) {
  const auto deadline = clock.now() + budget.chrono();
  Channel<bool> never(0);
  while (clock.now() < deadline) {
    auto [fd, err] = dialOnce(socketPath);
    if (fd >= 0) return std::make_shared<Conn>(fd);
    // Not there yet, nobody listening, or every slot busy: try again.
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN)
      return Error(bf::format("connect %s: %s", socketPath, std::strerror(err)));
    const auto left = deadline - clock.now();
    Duration pause = 100 * kMillisecond;
    if (left < pause.chrono()) {
      pause = Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()) - kMillisecond;
    }
    if (pause.nanoseconds() > 0) clock.sleep(pause, never);
  }
  return Error(bf::format("Timed out waiting for pipe '%s' to come available", socketPath));
}

// ---- The link body ----

namespace {

void storeWord(const std::string& name, const char* word) {
  if (!name.empty()) api::checkin::Update(name, word);
}

// What outlives a restart of the body: the functions and the signals.
struct Shared {
  std::string path;
  std::string checkinName;
  LinkOptions options;
  LinkClock clock;
  std::mutex fnMu;
  std::vector<std::shared_ptr<CommFunc>> functions;  // a slot is cleared when its function returns 1
  SignalPtr exitRequest = NewSignal("exitRequest");
  SignalPtr exitCompleted = NewSignal("exitCompleted");
};

// One run of the body.
struct RunState {
  SignalPtr exit = NewSignal("intActive");
  SignalPtr gone = NewSignal("bodyGone");
  std::mutex mu;
  std::condition_variable idle;
  SignalPtr restart = NewSignal("restartActive");
  ConnPtr conn;
  int running = 0;
  std::vector<std::thread> tasks;
  std::exception_ptr panic;
  bool protocolError = false;  // a function ended the last connection with kCommBackOff

  void waitIdle() {
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return running == 0; });
  }
  // Joins the function tasks that have ended (all of them once idle).
  void joinTasks() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      done.swap(tasks);
    }
    for (auto& t : done) t.join();
  }
  // Under the lock: the current connection and restart signal end.
  void endConnectionLocked() {
    if (conn) conn->Shutdown();
    conn.reset();
    restart->close();
  }
};

void runFunction(const std::shared_ptr<RunState>& st, const std::shared_ptr<Shared>& sh, std::size_t slot,
                 std::shared_ptr<CommFunc> fn, ConnPtr conn, SignalPtr restart) {
  CommFuncExitcode code = kCommReconnect;
  std::exception_ptr panic;
  try {
    code = (*fn)(conn, restart);
  } catch (...) {
    panic = std::current_exception();
  }
  std::lock_guard lock(st->mu);
  if (panic && !st->panic) st->panic = panic;
  switch (code) {
    case kCommDone: {
      std::lock_guard fl(sh->fnMu);
      if (slot < sh->functions.size() && sh->functions[slot] == fn) sh->functions[slot].reset();
      break;
    }
    case kCommStop:
      restart->close();
      st->exit->close();
      break;
    case kCommBackOff:
      st->protocolError = true;
      [[fallthrough]];
    default:
      // The other functions end too: they may be blocked on the connection
      // rather than on the restart signal.
      restart->close();
      conn->Shutdown();
  }
  --st->running;
  st->idle.notify_all();
}

void linkBody(const std::shared_ptr<Shared>& sh) {
  storeWord(sh->checkinName, api::checkin::kStarted);
  auto socketPath = ResolveEndpoint(sh->path);
  if (!socketPath) log::Fatalln("error resolving address:", sh->path, socketPath.error().text());

  auto st = std::make_shared<RunState>();
  std::thread watcher([st, sh] {
    std::optional<bool> unused;
    Select sel;
    sel.recv(sh->exitRequest->chan(), unused).recv(st->exit->chan(), unused).recv(st->gone->chan(), unused);
    if (sel.wait() == 0) st->exit->close();
    {
      std::lock_guard lock(st->mu);
      st->endConnectionLocked();
    }
    st->waitIdle();
  });

  // A panic leaves this run: its functions and watcher end before the
  // restart rule starts the next one.
  struct Cleanup {
    RunState& st;
    std::thread& watcher;
    ~Cleanup() {
      st.gone->close();
      if (watcher.joinable()) watcher.join();
      st.joinTasks();
    }
  } cleanup{*st, watcher};

  int failures = 0;
  Duration backoff = sh->options.retryPause;
  for (;;) {
    st->waitIdle();
    st->joinTasks();
    bool brokeProtocol = false;
    {
      std::lock_guard lock(st->mu);
      std::swap(brokeProtocol, st->protocolError);
    }
    if (brokeProtocol) {
      sh->clock.sleep(backoff, st->exit->chan());
      backoff = std::min(Duration(backoff.nanoseconds() * 2), sh->options.maxBackoff);
    } else {
      backoff = sh->options.retryPause;
    }
    if (st->panic) {
      std::exception_ptr p;
      {
        std::lock_guard lock(st->mu);
        std::swap(p, st->panic);
      }
      std::rethrow_exception(p);
    }
    {
      std::lock_guard fl(sh->fnMu);
      std::erase(sh->functions, nullptr);
      if (sh->functions.empty()) st->exit->close();
    }
    Result<ConnPtr> conn = Error("exiting");
    {
      std::lock_guard lock(st->mu);
      st->endConnectionLocked();
      if (st->exit->closed()) break;
      conn = Connect(*socketPath, sh->clock);
    }
    if (!conn) {
      storeWord(sh->checkinName, api::checkin::kError);
      if (++failures % sh->options.warnEvery == 0) log::Warnln("error dialing connection:", conn.error().text());
      sh->clock.sleep(sh->options.retryPause, st->exit->chan());
      continue;
    }
    failures = 0;
    storeWord(sh->checkinName, api::checkin::kOk);
    std::lock_guard lock(st->mu);
    if (st->exit->closed()) {
      (*conn)->Shutdown();
      continue;
    }
    st->restart = NewSignal("restartActive2");
    st->conn = *conn;
    std::lock_guard fl(sh->fnMu);
    for (std::size_t k = 0; k < sh->functions.size(); ++k) {
      if (!sh->functions[k]) continue;
      ++st->running;
      st->tasks.emplace_back(runFunction, st, sh, k, sh->functions[k], st->conn, st->restart);
    }
  }
  watcher.join();
  st->joinTasks();
  storeWord(sh->checkinName, api::checkin::kExited);
  sh->exitCompleted->close();
}

}  // namespace

Link ConnectAgents(const std::string& path, const std::string& checkinName, std::vector<CommFunc> functions,
                   LinkOptions options) {
  auto sh = std::make_shared<Shared>();
  Link link{sh->exitRequest, sh->exitCompleted, {}};
  if (functions.empty()) {
    sh->exitCompleted->close();
    return link;
  }
  sh->path = path;
  sh->checkinName = checkinName;
  sh->clock = options.clock ? *options.clock : LinkClock::Real();
  if (options.warnEvery < 1) options.warnEvery = 1;
  sh->options = std::move(options);
  for (auto& f : functions) sh->functions.push_back(std::make_shared<CommFunc>(std::move(f)));
  auto body = [sh] { linkBody(sh); };
  if (sh->options.runner) {
    link.task = sh->options.runner(body);
  } else {
    link.task = std::thread([body] {
      try {
        body();
      } catch (const std::exception& e) {
        log::Warnln("peer link ended by a panic:", e.what());
      }
    });
  }
  return link;
}

}  // namespace bf::peer
