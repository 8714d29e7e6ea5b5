#include "cli/run_cli.hpp"
#include "platform/heap_return.hpp"

int main(int argc, char** argv) {
  // Before any thread starts: the worker threads would otherwise each take an arena of their own.
  sarovel::platform::bound_heap_arenas();
  return sarovel::cli::run_process(argc, argv);
}
