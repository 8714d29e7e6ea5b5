/*
 * Exercises parse_command_line, which turns an argv vector into either a Cli holding one Command
 * alternative or a ParseExit carrying a status plus stdout and stderr text. Small helpers prepend
 * a program path, call the parser and unwrap the expected variant arm, recording a test failure
 * instead of throwing when the other arm comes back. Tests cover defaults, both the "--opt value"
 * and "--opt=value" spellings, help and version output with status 0, and usage errors with status
 * 2. They also check which argument an error names first and which literal value forms the init
 * options accept.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace sarovel::cli {
namespace {

// Builds a full argv: the parser treats element 0 as the program path, so each test's own
// arguments follow it unchanged.
std::vector<std::string> argv_of(std::initializer_list<std::string> args) {
  std::vector<std::string> out{"/usr/bin/sarovel-cluster-manager"};
  out.insert(out.end(), args);
  return out;
}

// Shorthand for tests that start from bare arguments; the result is returned without being
// examined.
std::variant<Cli, ParseExit> parse(std::initializer_list<std::string> args) {
  return parse_command_line(argv_of(args));
}

// Records a non-fatal failure when the parser produced a Cli instead of an exit. It then returns a
// ParseExit built from -1, so callers can still compare fields and report a clearer second
// mismatch.
ParseExit exit_of(std::initializer_list<std::string> args) {
  auto result = parse(args);
  EXPECT_TRUE(std::holds_alternative<ParseExit>(result));
  return std::holds_alternative<ParseExit>(result) ? std::get<ParseExit>(result) : ParseExit{-1};
}

// Unwraps the command alternative T from a successful parse. A refusal is reported with the
// parser's stderr text, and a default-constructed T is returned, so assertions on its fields fail
// instead of std::get throwing bad_variant_access.
template <typename T>
T command_of(std::initializer_list<std::string> args) {
  auto result = parse(args);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << "parser refused: " << exit->err;
    return T{};
  }
  // command.value is the variant of command structs; checking the arm before std::get keeps a
  // wrong command from throwing.
  const auto& value = std::get<Cli>(result).command.value;
  EXPECT_TRUE(std::holds_alternative<T>(value));
  return std::holds_alternative<T>(value) ? std::get<T>(value) : T{};
}

// The four options init cannot do without. Other init tests append to this list, so each extra
// option is tested against an otherwise valid command.
const std::initializer_list<std::string> INIT_REQUIRED = {
    "init", "--data-dir", "/d",          "--server-binary", "/bin/server", "--server-sha256",
    "ab",   "--domain",   "example.test"};

// Returns a full argv vector, not an initializer_list, so the result can go to parse_command_line
// directly.
std::vector<std::string> init_with(std::initializer_list<std::string> extra) {
  auto args = argv_of(INIT_REQUIRED);
  args.insert(args.end(), extra);
  return args;
}

// Only the required options are given, so every other field shows its default: an IPv4 loopback
// admin bind, an all-addresses IPv4 public bind, port 8443, and the optional fields empty or
// false.
TEST(CommandLine, InitDefaultsAndOptionalValues) {
  auto init = command_of<Command::Init>(INIT_REQUIRED);
  EXPECT_EQ(init.data_dir, "/d");
  EXPECT_EQ(init.server_binary, "/bin/server");
  EXPECT_EQ(init.server_sha256, "ab");
  EXPECT_EQ(init.domain, "example.test");
  EXPECT_EQ(init.admin_bind.to_string(), "127.0.0.1");
  EXPECT_TRUE(init.admin_bind.is_v4());
  EXPECT_EQ(init.public_bind.to_string(), "0.0.0.0");
  EXPECT_EQ(init.admin_port, 8443);
  EXPECT_FALSE(init.admin_domain);
  EXPECT_FALSE(init.tls_cert);
  EXPECT_FALSE(init.tls_key);
  EXPECT_FALSE(init.public_ip);
  EXPECT_FALSE(init.development);
}

// Mixes the separate-value and =value spellings across options to show that each option accepts
// either. It also shows that admin port 0 is a valid value.
TEST(CommandLine, InitTakesEveryOptionInBothForms) {
  auto parsed =
      parse_command_line(init_with({"--admin-domain", "admin.example.test", "--admin-bind=::1",
                                    "--public-bind", "127.0.0.2", "--admin-port=0", "--tls-cert", "c.pem",
                                    "--tls-key=k.pem", "--public-ip", "203.0.113.7", "--development"}));
  // The streamed err is evaluated only when the assertion fails, which is exactly when a ParseExit
  // is held, so std::get cannot throw here.
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<ParseExit>(parsed).err;
  auto init = std::get<Command::Init>(std::get<Cli>(parsed).command.value);
  EXPECT_EQ(init.admin_domain, "admin.example.test");
  // Binding to ::1 yields an IPv6 address, unlike the IPv4 default.
  EXPECT_FALSE(init.admin_bind.is_v4());
  EXPECT_EQ(init.admin_bind.to_string(), "::1");
  EXPECT_EQ(init.public_bind.to_string(), "127.0.0.2");
  EXPECT_EQ(init.admin_port, 0);
  EXPECT_EQ(init.tls_cert, "c.pem");
  EXPECT_EQ(init.tls_key, "k.pem");
  EXPECT_EQ(init.public_ip->to_string(), "203.0.113.7");
  EXPECT_TRUE(init.development);
}

// Leading and trailing spaces, dot segments and upper case all survive: the parser neither trims,
// normalizes paths nor lowercases.
TEST(CommandLine, ValuesAreKeptAsGiven) {
  auto parsed = parse_command_line({"p", "init", "--data-dir", " ./a/../b ", "--server-binary", "x",
                                    "--server-sha256", " AB ", "--domain", "Ex.Test"});
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  auto init = std::get<Command::Init>(std::get<Cli>(parsed).command.value);
  // native() compares the exact stored path string rather than a lexically equivalent one.
  EXPECT_EQ(init.data_dir.native(), " ./a/../b ");
  EXPECT_EQ(init.server_sha256, " AB ");
  EXPECT_EQ(init.domain, "Ex.Test");
}

// The four commands that take only --data-dir each map to their own Command alternative, in either
// option spelling.
TEST(CommandLine, DataDirCommands) {
  EXPECT_EQ(command_of<Command::Service>({"service", "--data-dir", "/s"}).data_dir, "/s");
  EXPECT_EQ(command_of<Command::Serve>({"serve", "--data-dir=/t"}).data_dir, "/t");
  EXPECT_EQ(command_of<Command::Doctor>({"doctor", "--data-dir", "/u"}).data_dir, "/u");
  EXPECT_EQ(command_of<Command::RotateToken>({"rotate-token", "--data-dir", "/v"}).data_dir, "/v");
}

// A --version given after stage-release is that command's own option, not the program-wide version
// flag.
TEST(CommandLine, StageReleaseVersionIsAnOption) {
  auto stage = command_of<Command::StageRelease>({"stage-release", "--data-dir", "/d", "--server-binary", "b",
                                                  "--server-sha256", "s", "--version", "2.1"});
  EXPECT_EQ(stage.version, "2.1");
  EXPECT_EQ(stage.server_binary, "b");
  EXPECT_EQ(stage.server_sha256, "s");
}

// Every help or version request ends parsing with status 0, output on stdout and an empty stderr.
// This holds whether it comes as a flag, as the help command, or as --help after a subcommand and
// its options.
TEST(CommandLine, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out_contains;
  };
  const std::vector<Case> cases = {
      {{"--version"}, "sarovel-cluster-manager 0.1.0\n"},
      {{"-V"}, "sarovel-cluster-manager 0.1.0\n"},
      {{"--help"}, "Sarovel Cluster Manager — native community instance hosting"},
      {{"-h"}, "rotate-token"},
      {{"help"}, "stage-release"},
      {{"help", "init"}, "Initialize a NEW private data directory"},
      {{"init", "--help"}, "--tls-key <TLS_KEY>"},
      {{"stage-release", "-h"}, "--version <VERSION>"},
      {{"serve", "--data-dir", "x", "--help"}, "Run the web console"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // Cases list only arguments, so the program name is prepended here; args[1] then labels each
    // failure with the first real argument.
    args.insert(args.begin(), "prog");
    auto result = parse_command_line(args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << args[1];
    const auto& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 0) << args[1];
    EXPECT_EQ(exit.err, "") << args[1];
    EXPECT_NE(exit.out.find(c.out_contains), std::string::npos) << args[1] << "\n" << exit.out;
  }
  // Compares the whole version text exactly, not just whether it contains the line.
  EXPECT_EQ(exit_of({"--version"}).out, "sarovel-cluster-manager 0.1.0\n");
}

// Each option must appear indented by six spaces and after the previous one, so this checks both
// presence and listing order in init's help.
TEST(CommandLine, InitHelpListsOptionsInOrderWithTheirTexts) {
  const std::string help = exit_of({"help", "init"}).out;
  std::size_t at = 0;
  for (const char* name :
       {"--data-dir", "--server-binary", "--server-sha256", "--domain", "--admin-domain", "--admin-bind",
        "--public-bind", "--admin-port", "--tls-cert", "--tls-key", "--public-ip", "--development"}) {
    const std::size_t found = help.find(std::string("      ") + name, at);
    ASSERT_NE(found, std::string::npos) << name << "\n" << help;
    // Searching from just past the last match forces each following option to appear later in the
    // text.
    at = found + 1;
  }
  // These sentences belong to init's options; the final check shows that stage-release's
  // --server-sha256 help lacks the first one.
  for (const char* text : {"SHA-256 obtained from your verified server artifact or trusted build",
                           "Optional separate management hostname; the TLS certificate must cover it",
                           "Explicit loopback-only development mode. Never opens a public HTTP listener"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
  // The same option carries its help text only under init.
  EXPECT_EQ(exit_of({"help", "stage-release"}).out.find("SHA-256 obtained"), std::string::npos);
}

// With no command, the full help goes to stderr instead of stdout and the status is 2, marking it
// a usage error rather than a help request.
TEST(CommandLine, NoArgumentsPrintsHelpAsUsageError) {
  auto result = parse_command_line({"prog"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
  const auto& exit = std::get<ParseExit>(result);
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.out, "");
  EXPECT_NE(exit.err.find("Commands:"), std::string::npos);
}

// Each case must fail with status 2, print nothing to stdout, show a usage line on stderr and
// carry no "Error: " prefix. Cases include unknown commands and options, missing required options
// or values, a repeated option in either spelling, and stray positionals even after --. They also
// include an undefined short flag and -V or --version after a command that does not take them.
TEST(CommandLine, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"--bogus"},
      {"help", "bogus"},
      {"help", "init", "extra"},
      {"init"},
      {"serve"},
      {"serve", "--version"},
      {"serve", "--data-dir", "x", "-V"},
      {"serve", "--data-dir", "x", "--data-dir", "y"},
      {"serve", "--data-dir", "x", "--data-dir=y"},
      {"serve", "--data-dir"},
      {"serve", "--data-dir", "x", "stray"},
      {"serve", "--data-dir", "x", "--", "stray"},
      {"serve", "-d", "x"},
      {"stage-release", "--data-dir", "d", "--server-binary", "b", "--server-sha256", "s", "--version"},
      {"stage-release", "--data-dir", "d", "--server-binary", "b", "--version", "1"},
  };
  for (const auto& c : cases) {
    auto args = c;
    args.insert(args.begin(), "prog");
    auto result = parse_command_line(args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << c[0];
    const auto& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 2) << args[1];
    EXPECT_EQ(exit.out, "");
    EXPECT_NE(exit.err.find("Usage: sarovel-cluster-manager"), std::string::npos) << exit.err;
    EXPECT_EQ(exit.err.find("Error: "), std::string::npos);
  }
}

// The first unknown argument is reported in preference to any missing required option. The error
// text starts with "error: unexpected argument" followed by the quoted token as written (including
// any =value), and never mentions "required".
TEST(CommandLine, UsageErrorNamesTheFirstUnknownArgumentBeforeAMissingOne) {
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const std::vector<Case> cases = {
      {{"serve", "--bogus"}, "'--bogus'"},
      {{"serve", "--bogus=1", "--other"}, "'--bogus=1'"},
      {{"doctor", "stray"}, "'stray'"},
      {{"serve", "-d", "x"}, "'-d'"},
      {{"serve", "--", "stray"}, "'stray'"},
      {{"init", "--data-dir", "d", "--colour", "red"}, "'--colour'"},
      // A value that looks like an option is still the value of the option before it.
      {{"stage-release", "--version", "--data-dir", "--extra"}, "'--extra'"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), "prog");
    auto result = parse_command_line(args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << c.named;
    const auto& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 2) << c.named;
    // Requiring find to return 0 means the message must open the stderr text, not merely appear
    // somewhere in it.
    EXPECT_EQ(exit.err.find("error: unexpected argument " + c.named), 0u) << exit.err;
    EXPECT_EQ(exit.err.find("required"), std::string::npos) << exit.err;
  }
}

// Both the service help and the top-level help describe service with the same phrase, and neither
// mentions another operating system.
TEST(CommandLine, ServiceHelpNamesTheSystemdEntryPoint) {
  for (const auto& args : {std::vector<std::string>{"prog", "service", "--help"},
                           std::vector<std::string>{"prog", "--help"}}) {
    const auto exit = std::get<ParseExit>(parse_command_line(args));
    EXPECT_NE(exit.out.find("systemd service entry point (use serve for a terminal)"), std::string::npos)
        << exit.out;
    EXPECT_EQ(exit.out.find("Windows"), std::string::npos) << exit.out;
  }
}

// Each case appends to a valid init command, so acceptance depends only on the extra arguments.
// Ports are plain decimal from 0 to 65535, at most five characters: 00080 passes, while 000080,
// signs, spaces, hex, empty and non-ASCII digits fail. Binds and the public IP take bare literals
// only: no brackets, zone, port, hostname, short or leading-zero IPv4. The public bind refuses ::.
// TLS cert and key pass only together, --development takes no value and appears once, --domain
// cannot repeat, and of three raw-byte admin domains only the last passes.
TEST(CommandLine, InitValueForms) {
  struct Case {
    std::vector<std::string> extra;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{"--admin-port", "65535"}, true},
      {{"--admin-port", "0"}, true},
      {{"--admin-port", "80"}, true},
      {{"--admin-port", "00080"}, true},
      {{"--admin-port", "65536"}, false},
      {{"--admin-port", "-1"}, false},
      {{"--admin-port", "+80"}, false},
      {{"--admin-port", "000080"}, false},
      {{"--admin-port", " 80"}, false},
      {{"--admin-port", "0x50"}, false},
      {{"--admin-port", ""}, false},
      {{"--admin-port=١٢"}, false},
      {{"--admin-bind", "::1"}, true},
      {{"--admin-bind", "2001:db8::5"}, true},
      {{"--admin-bind", "[::1]"}, false},
      {{"--admin-bind", "fe80::1%eth0"}, false},
      {{"--admin-bind", "127.0.0.1:80"}, false},
      {{"--admin-bind", "localhost"}, false},
      {{"--admin-bind", "127.1"}, false},
      {{"--admin-bind", "127.000.0.1"}, false},
      {{"--public-bind", "::"}, false},
      {{"--public-bind", "127.0.0.1"}, true},
      {{"--public-bind", "256.0.0.1"}, false},
      {{"--public-ip", "fe80::1"}, false},
      {{"--public-ip", "198.51.100.1"}, true},
      {{"--public-ip", "198.51.100.1 "}, false},
      {{"--tls-cert", "c"}, false},
      {{"--tls-key", "k"}, false},
      {{"--tls-cert", "c", "--tls-key", "k"}, true},
      {{"--development"}, true},
      {{"--development=yes"}, false},
      {{"--development=true"}, false},
      {{"--development="}, false},
      {{"--development", "--development"}, false},
      {{"--development", "yes"}, false},
      {{"--domain", "again"}, false},
      {{"--admin-domain", "\xff\xfe"}, false},
      {{"--admin-domain", "\xc0\xaf"}, false},
      {{"--admin-domain", "d\xc3\xa9j\xc3\xa0"}, true},
  };
  for (const auto& c : cases) {
    auto args = argv_of(INIT_REQUIRED);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto result = parse_command_line(args);
    std::string shown;
    // Joins the extra arguments into a label for failure messages.
    for (const auto& a : c.extra) shown += a + " ";
    if (c.accepted) {
      // The error text is streamed only when the expectation fails, which is exactly when a
      // ParseExit is held.
      EXPECT_TRUE(std::holds_alternative<Cli>(result)) << shown << std::get<ParseExit>(result).err;
    } else {
      ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << shown;
      EXPECT_EQ(std::get<ParseExit>(result).status, 2) << shown;
    }
  }
}

}  // namespace
}  // namespace sarovel::cli
