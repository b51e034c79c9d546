// The whole agent in this process, for the pipeline benchmarks: runs the
// agent's main with the given arguments and prints what the run cost the
// process as one line of figures on stderr:
//
//   pipeline: cpu_s=<user+system seconds> vcsw=<voluntary context switches> allocs=<operator new calls>
//             events=<query events> steady_allocs=<operator new calls> steady_events=<query events>
//             event_records=<event records the decoders' pool made>
//
// when the agent's main returns (a capture file read), and also each time
// the published events stop growing for two seconds after they grew (a live
// capture, which ends with a signal and no return); the last line counts.
//
// Allocations are counted by the benchmark allocation counter (a malloc-based
// operator new), so CPU figures of this program are not the packaged agent's;
// bench/agent/pipeline.sh takes those from the agent binary itself.
//
// The steady state is a window of the run after its warm-up: a side thread
// notes the allocations and the events the decoders have published every
// 10 ms, and the window runs from the note at which a quarter of the run's
// events had been published to the last note before nine tenths, so that
// start-up, the filling of pools and queues and the end of the input stay
// outside it.
//
// To find where the allocations of a window come from, set
// ALLOC_TRACE_FROM and ALLOC_TRACE_TO to published-event counts: the call
// stacks of the allocations made between the two (up to ALLOC_TRACE_LIMIT,
// default 2000) are printed on stderr when the run ends (a live run: when
// its events stop), and bench/agent/allocation_sites.py counts them by task.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pgsql/event_pool.h"
#include "pgsql/queryevent.h"
#include "runtime/pgsqlagent.h"
#include "support/alloc_counter.h"

namespace {

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct Note {
  std::uint64_t events;
  std::uint64_t allocs;
};

rusage gStart{};
std::uint64_t gAllocsAtStart = 0;

void report(const std::vector<Note>& notes, std::uint64_t total, std::uint64_t allocsNow) {
  rusage now{};
  getrusage(RUSAGE_SELF, &now);
  const double cpu = seconds(now.ru_utime) + seconds(now.ru_stime) - seconds(gStart.ru_utime) - seconds(gStart.ru_stime);
  const Note* from = nullptr;
  const Note* to = nullptr;
  for (const Note& n : notes) {
    if (from == nullptr && n.events * 4 >= total) from = &n;
    if (n.events * 10 < total * 9) to = &n;
  }
  std::uint64_t steadyAllocs = 0, steadyEvents = 0;
  if (from != nullptr && to != nullptr && to > from) {
    steadyAllocs = to->allocs - from->allocs;
    steadyEvents = to->events - from->events;
  }
  std::fprintf(stderr,
               "pipeline: cpu_s=%.3f vcsw=%ld allocs=%llu events=%llu steady_allocs=%llu steady_events=%llu "
               "event_records=%zu\n",
               cpu, now.ru_nvcsw - gStart.ru_nvcsw, static_cast<unsigned long long>(allocsNow - gAllocsAtStart),
               static_cast<unsigned long long>(total), static_cast<unsigned long long>(steadyAllocs),
               static_cast<unsigned long long>(steadyEvents), bf::pgsql::EventPool::Process().liveSlots());
}

std::uint64_t envCount(const char* name, std::uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : otherwise;
}

}  // namespace

int main(int argc, char** argv) {
  getrusage(RUSAGE_SELF, &gStart);
  gAllocsAtStart = bf::bench::AllocationCount();
  // Room for an hour of notes, made before the run: the side thread allocates nothing.
  std::vector<Note> notes;
  notes.reserve(360000);
  std::atomic<bool> done{false};
  const std::uint64_t traceFrom = envCount("ALLOC_TRACE_FROM", 0);
  const std::uint64_t traceTo = envCount("ALLOC_TRACE_TO", 0);
  const bool trace = traceTo > traceFrom;
  std::atomic<int> traceState{0};  // 0 before the window, 1 in it, 2 after, 3 printed
  if (trace) {
    bf::bench::StartAllocationTrace(static_cast<std::uint32_t>(envCount("ALLOC_TRACE_LIMIT", 2000)));
    bf::bench::StopAllocationTrace();
  }
  std::thread noter([&] {
    auto& events = bf::pgsql::QueryEvents();
    constexpr std::size_t kQuietNotes = 200;  // two seconds
    std::size_t quiet = 0;
    while (!done.load() && notes.size() < notes.capacity()) {
      const Note n{events.pushedCount(), bf::bench::AllocationCount()};
      quiet = !notes.empty() && n.events == notes.back().events ? quiet + 1 : 0;
      notes.push_back(n);
      if (trace && traceState == 0 && n.events >= traceFrom) {
        traceState = 1;
        bf::bench::StartAllocationTrace(0);
      } else if (trace && traceState == 1 && n.events >= traceTo) {
        traceState = 2;
        bf::bench::StopAllocationTrace();
      }
      if (quiet == kQuietNotes && n.events > 0) {
        report(notes, n.events, n.allocs);
        // A live capture ends with a signal: the call stacks go out here.
        if (traceState == 2) {
          bf::bench::PrintAllocationTrace();
          traceState = 3;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const int rc = bf::runtime::PgsqlAgentMain(argc, argv);
  done = true;
  noter.join();
  report(notes, bf::pgsql::QueryEvents().pushedCount(), bf::bench::AllocationCount());
  if (trace && traceState != 3) {
    bf::bench::StopAllocationTrace();
    bf::bench::PrintAllocationTrace();
  }
  return rc;
}
