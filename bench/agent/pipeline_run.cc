// The whole agent in this process, for the pipeline benchmark: runs the
// agent's main with the given arguments and prints what the run cost the
// process as one line of figures on stderr:
//
//   pipeline: cpu_s=<user+system seconds> vcsw=<voluntary context switches> allocs=<operator new calls>
//
// Allocations are counted by the benchmark allocation counter (a malloc-based
// operator new), so CPU figures of this program are not the packaged agent's;
// bench/agent/pipeline.sh takes those from the agent binary itself.
#include <sys/resource.h>

#include <cstdio>

#include "runtime/pgsqlagent.h"
#include "support/alloc_counter.h"

namespace {
double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const std::uint64_t allocsBefore = bf::bench::AllocationCount();
  const int rc = bf::runtime::PgsqlAgentMain(argc, argv);
  const std::uint64_t allocs = bf::bench::AllocationCount() - allocsBefore;
  getrusage(RUSAGE_SELF, &after);
  const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                     seconds(before.ru_stime);
  std::fprintf(stderr, "pipeline: cpu_s=%.3f vcsw=%ld allocs=%llu\n", cpu, after.ru_nvcsw - before.ru_nvcsw,
               static_cast<unsigned long long>(allocs));
  return rc;
}
