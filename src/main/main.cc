#include "runtime/pgsqlagent.h"

#ifdef BF_JEMALLOC_PROF
// Heap profiling is ready but inactive until the profiling option asks for
// heap profiles: inactive, it costs the allocator next to nothing.
extern "C" {
const char* malloc_conf = "prof:true,prof_active:false";
}
#endif

int main(int argc, char** argv) {
  return bf::runtime::PgsqlAgentMain(argc, argv);
}
