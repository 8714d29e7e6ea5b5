#include "cli/run_cli.hpp"

int main(int argc, char** argv) { return sarovel::cli::run_process(argc, argv); }
