#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"

namespace sarovel::cli {

// The parsed command line: exactly one subcommand with the values of its options.
struct Command {
  struct Service {
    std::filesystem::path data_dir;
  };
  struct Init {
    std::filesystem::path data_dir;
    std::filesystem::path server_binary;
    std::string server_sha256;
    std::string domain;
    std::optional<std::string> admin_domain;
    config::IpAddress admin_bind;
    config::Ipv4Address public_bind;
    std::uint16_t admin_port = 0;
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    std::optional<config::Ipv4Address> public_ip;
    bool development = false;
  };
  struct Serve {
    std::filesystem::path data_dir;
  };
  struct Doctor {
    std::filesystem::path data_dir;
  };
  struct RotateToken {
    std::filesystem::path data_dir;
  };
  struct StageRelease {
    std::filesystem::path data_dir;
    std::filesystem::path server_binary;
    std::string server_sha256;
    std::string version;
  };

  std::variant<Service, Init, Serve, Doctor, RotateToken, StageRelease> value;
};

struct Cli {
  Command command;
};

// What the parser decided instead of a command: help, version or a usage error. The caller prints
// `out` on standard output and `err` on standard error and ends the process with `status`.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

inline constexpr int EXIT_USAGE = 2;

// Parses the process arguments (the first is the program path). Never throws for bad input: every
// refusal is a ParseExit with status 2 and the parser's message and usage line.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace sarovel::cli
