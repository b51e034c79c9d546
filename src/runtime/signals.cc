#include "runtime/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

#include "common/channel.h"
#include "common/panic.h"
#include "log/log.h"
#include "runtime/robustly.h"

namespace bf::runtime {

namespace {

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void exitNow(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

// Ends the process with `code` after `after`, whatever the other threads do.
void startExitGuard(int code, Duration after) {
  std::thread([code, after] {
    std::this_thread::sleep_for(after.chrono());
    exitNow(code);
  }).detach();
}

// Go-like handling of a panic that escaped a thread without containment.
[[noreturn]] void onTerminate() {
  std::string text = "unknown";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (...) {
      text = currentExceptionText();
    }
  } else {
    text = "terminate called without an active exception";
  }
  writeAll(2, "panic: " + text + "\n\n" + stackTrace());
  exitNow(2);
}

int gSignalPipe[2] = {-1, -1};
std::atomic<bool> gHandlerStarted{false};

extern "C" void onInterrupt(int) {
  const int saved = errno;
  const char b = 1;
  // The pipe holds at most what the handler task has not read: one pending
  // signal is enough, later ones may be dropped.
  (void)!::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

namespace detail {

void fatalExit(int code, const std::string& text) {
  startExitGuard(code, 5 * kSecond);
  log::WriteFatalWithPid(text);
  exitNow(code);
}

}  // namespace detail

int CatchPanic(const std::function<void()>& body) {
  std::set_terminate(onTerminate);
  std::string text;
  try {
    body();
    return 0;
  } catch (...) {
    text = currentExceptionText();
  }
  startExitGuard(125, 5 * kSecond);
  log::WriteFatalWithPid(bf::sprintln("PANIC:", text, stackTrace()));
  exitNow(125);
}

void HandleStandardSignals(ShutdownEventSender send, const std::string& agentName, const std::string& version) {
  if (gHandlerStarted.exchange(true)) bf::panic("HandleStandardSignals called twice");
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) bf::panic("HandleStandardSignals: cannot create the signal pipe");
  ::fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);

  std::thread([send = std::move(send), agentName, version] {
    char b;
    for (;;) {
      const ssize_t n = ::read(gSignalPipe[0], &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;  // the pipe is gone: nothing left to wait for
    }
    const std::string signalName = "interrupt";
    std::string tag;
    if (send) {
      // The event goes out on a task of its own so that a hung API call
      // cannot hold up the exit for more than 5.5 seconds.
      auto done = std::make_shared<Channel<bool>>(1);
      const std::string message = bf::format("%s %s stopped: signal received (%s)", agentName, version, signalName);
      std::thread([send, done, message] {
        bool sent = false;
        try {
          sent = send(message);
        } catch (...) {
          log::Warnln("could not send shutdown event:", currentExceptionText());
        }
        (void)done->trySend(sent);
      }).detach();
      bool sent = false;
      if (done->recvFor(sent, 5500 * kMillisecond) != RecvStatus::Ok) {
        tag = "[event:timeout]";
      } else {
        tag = sent ? "[event:sent]" : "[event:failed]";
      }
    }
    if (tag.empty()) {
      log::Println(agentName, "version", version, "exiting on", signalName);
    } else {
      log::Println(agentName, "version", version, "exiting on", signalName, tag);
    }
    exitNow(0);
  }).detach();
}

}  // namespace bf::runtime
