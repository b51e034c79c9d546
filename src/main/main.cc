#include "runtime/pgsqlagent.h"

#ifdef BF_JEMALLOC_PROF
// Heap profiling is ready but inactive until the profiling option asks for
// heap profiles: inactive, it costs the allocator next to nothing. Once on,
// one allocation in about 64 KiB is sampled, and allocations since the start
// are kept as well as live ones (the agent frees most of what it allocates).
extern "C" {
const char* malloc_conf = "prof:true,prof_active:false,prof_accum:true,lg_prof_sample:16";
}
#endif

int main(int argc, char** argv) {
  return bf::runtime::PgsqlAgentMain(argc, argv);
}
