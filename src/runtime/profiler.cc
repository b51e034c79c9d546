/*
 * Takes CPU or heap profiles of the running process at a fixed interval and hands each one to a
 * sender. The option text is parsed into a type and an interval, the matching profiler is checked
 * once, and then a loop collects and sends. Each profile passes through a scratch file that is
 * read back and removed; heap dumps are also converted to the classic text form. A failed
 * collection ends the loop, while a failed send is only logged.
 */
#include "runtime/profiler.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/format.h"
#include "log/log.h"

// The profilers are found at run time: the agent's program links gperftools'
// CPU profiler and jemalloc (started with heap profiling ready but inactive);
// sanitizer builds and the test programs have neither.
extern "C" {
// A weak function that no linked library defines has a null address, so the code tests the name
// itself before calling it.
int ProfilerStart(const char* fname) __attribute__((weak));
void ProfilerStop() __attribute__((weak));
int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));
}

namespace bf::runtime {

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id keeps concurrent agents apart and the type keeps the two kinds apart. The name is
// the same in every round.
std::string scratchFile(const std::string& type) {
  return (std::filesystem::temp_directory_path() / bf::format("bf-prof-%d-%s", ::getpid(), type)).string();
}

// Blocks the calling thread for the whole interval while the profiler samples. The file is read
// only after ProfilerStop, which flushes the collected data to it.
Result<std::string> cpuProfile(Duration interval) {
  if (!ProfilerStart || !ProfilerStop) return Error("prof: cpu profiles are not available in this build");
  const std::string path = scratchFile("cpu");
  if (!ProfilerStart(path.c_str())) return Error("prof: cannot start the cpu profiler");
  std::this_thread::sleep_for(interval.chrono());
  ProfilerStop();
  std::string bytes = slurp(path);
  std::filesystem::remove(path);
  return bytes;
}

// Two steps: opt.prof tells whether jemalloc was started with profiling ready, which cannot be
// changed at run time, and prof.active then turns sampling on.
Status heapProfilingOn() {
  if (!mallctl) return Error("prof: heap profiles are not available in this build");
  bool enabled = false;
  std::size_t len = sizeof enabled;
  if (mallctl("opt.prof", &enabled, &len, nullptr, 0) != 0 || !enabled)
    return Error("prof: heap profiles are not available in this build");
  bool active = true;
  if (mallctl("prof.active", nullptr, nullptr, &active, sizeof active) != 0)
    return Error("prof: cannot activate heap profiling");
  return {};
}

}  // namespace

// Rewrites jemalloc's dump line by line. With the first line "heap_v2/1000", the first "t*: 5: 640
// [0: 0]" becomes the header "heap profile: 5: 640 [0: 0] @ heap_v2/1000". A later "@ 0x1 0x2"
// followed by "t*: 2: 64 [0: 0]" becomes "2: 64 [0: 0] @ 0x1 0x2".
Result<std::string> LegacyHeapProfile(const std::string& v2) {
  std::istringstream in(v2);
  std::string line;
  if (!std::getline(in, line) || line.rfind("heap_v2/", 0) != 0) return Error("prof: not a heap_v2 profile");
  const std::string period = line.substr(8);
  std::string out;
  std::string stack;  // the "@ ..." line waiting for its counts
  bool haveTotals = false;
  while (std::getline(in, line)) {
    if (line.rfind("MAPPED_LIBRARIES:", 0) == 0) {
      out += "\n" + line + "\n";
      // Copies the rest of the input unchanged, since the library map needs no conversion.
      out += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      break;
    }
    if (line.rfind("@ ", 0) == 0) {
      stack = line;
      continue;
    }
    const auto all = line.find("t*: ");
    if (all == std::string::npos) continue;  // per-thread counts and blank lines
    const std::string counts = line.substr(all + 4);
    if (!haveTotals) {
      out = "heap profile: " + counts + " @ heap_v2/" + period + "\n" + out;
      haveTotals = true;
    } else if (!stack.empty()) {
      out += counts + " " + stack + "\n";
      // Each stack is used once; a further total without a new "@" line is dropped.
      stack.clear();
    }
  }
  if (!haveTotals) return Error("prof: heap profile without totals");
  return out;
}

namespace {

// Calls mallctl unchecked, so heapProfilingOn must have succeeded first. The wait comes before the
// dump, giving sampling time to gather allocations.
Result<std::string> heapProfile(Duration interval) {
  std::this_thread::sleep_for(interval.chrono());
  const std::string path = scratchFile("heap");
  const char* name = path.c_str();
  // prof.dump expects the address of the name pointer and the pointer's size, not the characters.
  if (mallctl("prof.dump", nullptr, nullptr, &name, sizeof name) != 0) return Error("prof: heap dump failed");
  const std::string bytes = slurp(path);
  std::filesystem::remove(path);
  // jemalloc writes its own "heap_v2" form; pprof reads the classic one.
  return LegacyHeapProfile(bytes);
}

}  // namespace

// Accepts exactly one slash: "cpu/10s" splits into "cpu" and "10s", while "cpu" and "cpu/10s/x"
// are refused. The duration is checked before the type, so an option wrong in both reports the
// duration.
Result<ProfilingRequest> ParseProfiling(const std::string& option) {
  const auto slash = option.find('/');
  if (slash == std::string::npos || option.find('/', slash + 1) != std::string::npos)
    return Error(bf::format("prof: option '%s' isn't type/duration", option));
  ProfilingRequest request;
  request.type = option.substr(0, slash);
  auto d = Duration::parse(option.substr(slash + 1));
  if (!d) return Error(bf::format("prof: bad duration in option '%s': %v", option, d.error().text()));
  request.interval = *d;
  if (request.type != "cpu" && request.type != "heap") return Error(bf::format("prof: bad profile type in option '%s'", option));
  return request;
}

// Returns only with an error. Heap sampling is activated before the first wait so that the first
// dump has data.
Status RunProfiler(const std::string& option, const ProfileSender& send) {
  auto request = ParseProfiling(option);
  if (!request) return request.error();
  if (request->type == "heap") {
    if (auto st = heapProfilingOn(); !st) return st;
  } else if (!ProfilerStart) {
    return Error("prof: cpu profiles are not available in this build");
  }
  log::Printf("will send %s profile every %s", request->type, request->interval.toString());
  for (;;) {
    // Both collectors sleep for the interval themselves, which is what paces this loop.
    auto bytes = request->type == "cpu" ? cpuProfile(request->interval) : heapProfile(request->interval);
    if (!bytes) return bytes.error();
    if (auto st = send(request->type, *bytes); !st) {
      log::Warnln("error sending", request->type, "profile:", st.error().text());
    } else {
      log::Println("sent", request->type, "profile");
    }
  }
}

}  // namespace bf::runtime
