#include "runtime/pgsqlagent.h"

int main(int argc, char** argv) {
  return bf::runtime::PgsqlAgentMain(argc, argv);
}
