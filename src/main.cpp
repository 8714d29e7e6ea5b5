#include <cstring>
#include <iostream>

#include "core/version.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::cout << sarovel::PROGRAM_NAME << ' ' << sarovel::VERSION << '\n';
    return 0;
  }
  std::cerr << "usage: " << sarovel::PROGRAM_NAME << " <COMMAND>\n";
  return 2;
}
