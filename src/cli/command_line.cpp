/*
 * Turns the manager's argument list into either a Cli holding a typed Command or a ParseExit with
 * an exit code and output texts. One static table of subcommand specs drives four things: help
 * text, usage lines, the options given to CLI11, and how raw strings become Command fields.
 * parse_command_line handles the flags and "help" that may come before a subcommand, then passes
 * to parse_subcommand. Before CLI11 runs, that function checks for repeated options, values on
 * flags and stray arguments, so these errors use this module's wording. Afterwards it validates
 * defaults like given values and calls build_command.
 */
#include "cli/command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "core/text.hpp"
#include "core/version.hpp"
#include "json/utf8.hpp"

namespace sarovel::cli {

namespace {

// Selects the check check_value applies. `flag` options take no value at all.
enum class Kind { path, text, ip, ipv4, port, flag };

struct OptionSpec {
  std::string_view field;  // identifier; the long name is this with '_' replaced by '-'
  Kind kind;
  bool required = false;
  std::string_view default_text;  // empty: no default
  std::string_view help;
  std::string_view needs;  // field of an option that must be given together with this one
};

struct SubcommandSpec {
  std::string_view name;
  std::string_view about;
  std::vector<OptionSpec> options;
};

constexpr std::string_view ABOUT = "Sarovel Cluster Manager — native community instance hosting";
constexpr std::string_view HELP_ABOUT = "Print this help, or the help of the given subcommand";

// Shared by every subcommand: a required path option.
const OptionSpec DATA_DIR{"data_dir", Kind::path, true};

// Positional fields are: field, kind, required, default_text, help, needs. tls_cert needs tls_key
// and tls_key needs tls_cert, so each must come with the other. Table order is the order of the
// help listing.
const std::vector<SubcommandSpec>& definition() {
  static const std::vector<SubcommandSpec> subcommands = {
      {"service", "systemd service entry point (use serve for a terminal)", {DATA_DIR}},
      {"init",
       "Initialize a NEW private data directory. Creates an administrator token file",
       {
           DATA_DIR,
           {"server_binary", Kind::path, true},
           {"server_sha256", Kind::text, true, "",
            "SHA-256 obtained from your verified server artifact or trusted build"},
           {"domain", Kind::text, true},
           {"admin_domain", Kind::text, false, "",
            "Optional separate management hostname; the TLS certificate must cover it"},
           {"admin_bind", Kind::ip, false, "127.0.0.1"},
           {"public_bind", Kind::ipv4, false, "0.0.0.0"},
           {"admin_port", Kind::port, false, "8443"},
           {"tls_cert", Kind::path, false, "", "", "tls_key"},
           {"tls_key", Kind::path, false, "", "", "tls_cert"},
           {"public_ip", Kind::ipv4, false},
           {"development", Kind::flag, false, "",
            "Explicit loopback-only development mode. Never opens a public HTTP listener"},
       }},
      {"serve", "Run the web console, API and instance supervisor", {DATA_DIR}},
      {"doctor",
       "Check configuration, executable pin and certificate files without starting instances",
       {DATA_DIR}},
      {"rotate-token", "Rotate the administrator credential while the manager is stopped", {DATA_DIR}},
      {"stage-release",
       "Add a trusted server executable to the catalog, including while serving",
       {
           DATA_DIR,
           {"server_binary", Kind::path, true},
           {"server_sha256", Kind::text, true},
           {"version", Kind::text, true},
       }},
  };
  return subcommands;
}

const SubcommandSpec* find_subcommand(std::string_view name) {
  for (const auto& sub : definition()) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// Builds the option name from the field, e.g. "admin_bind" becomes "--admin-bind".
std::string long_name(std::string_view field) {
  std::string name = "--" + std::string(field);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// Builds the value placeholder, e.g. "server_sha256" becomes "SERVER_SHA256". The cast to unsigned
// char keeps toupper's argument in its defined range.
std::string value_name(std::string_view field) {
  std::string name(field);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return name;
}

// The refusal text for a value that does not convert to its option's type, or empty when it does.
std::string check_value(Kind kind, const std::string& value) {
  // Used both as the CLI11 validator for given values and for defaults. An empty result means
  // accepted, and path and flag values always are.
  switch (kind) {
    case Kind::path:
    case Kind::flag:
      return {};
    case Kind::text:
      return json::is_valid_utf8(value) ? std::string() : "the value is not valid UTF-8 text";
    case Kind::ip:
      return config::IpAddress::parse(value) ? std::string()
                                             : "'" + value + "' is not an IPv4 or IPv6 address";
    case Kind::ipv4:
      return config::Ipv4Address::parse(value) ? std::string() : "'" + value + "' is not an IPv4 address";
    case Kind::port:
      return parse_port(value) ? std::string() : "'" + value + "' is not a port number (0 to 65535)";
  }
  // Reached only for a Kind value outside its enumerators.
  return {};
}

// Optional options are summarised as " [OPTIONS]" before the required ones. For stage-release,
// where all options are required, no " [OPTIONS]" appears and each option is spelled out with its
// placeholder.
std::string usage_line(const SubcommandSpec* sub) {
  std::string line = "Usage: " + std::string(PROGRAM_NAME);
  if (sub == nullptr) return line + " [OPTIONS] <COMMAND>";
  line += " " + std::string(sub->name);
  const bool has_optional =
      std::any_of(sub->options.begin(), sub->options.end(), [](const OptionSpec& o) { return !o.required; });
  if (has_optional) line += " [OPTIONS]";
  for (const auto& option : sub->options) {
    if (option.required) line += " " + long_name(option.field) + " <" + value_name(option.field) + ">";
  }
  return line;
}

// Pads every right column to the widest left column plus two spaces. With lefts "-h, --help" (10)
// and "-V, --version" (13), the first gets 5 spaces and the second 2. A row with empty right text
// prints only its left column.
void append_rows(std::ostringstream& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    out << "  " << left;
    if (!right.empty()) out << std::string(width - left.size() + 2, ' ') << right;
    out << '\n';
  }
}

std::string help_text(const SubcommandSpec* sub) {
  std::ostringstream out;
  if (sub == nullptr) {
    out << ABOUT << "\n\n" << usage_line(nullptr) << "\n\nCommands:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : definition()) rows.emplace_back(std::string(s.name), std::string(s.about));
    rows.emplace_back("help", std::string(HELP_ABOUT));
    append_rows(out, rows);
    out << "\nOptions:\n";
    append_rows(out, {{"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
    return out.str();
  }
  out << sub->about << "\n\n" << usage_line(sub) << "\n\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& option : sub->options) {
    // With the two spaces append_rows adds, option rows start six columns in, while the "-h,
    // --help" row starts two in.
    std::string left = "    " + long_name(option.field);
    if (option.kind != Kind::flag) left += " <" + value_name(option.field) + ">";
    std::string right(option.help);
    // Appends notes after any help text with a single space between them. admin_port, which has no
    // help, shows just "[default: 8443]".
    auto note = [&right](const std::string& text) { right += (right.empty() ? "" : " ") + text; };
    if (!option.default_text.empty()) note("[default: " + std::string(option.default_text) + "]");
    if (!option.needs.empty()) note("[requires " + long_name(option.needs) + "]");
    rows.emplace_back(std::move(left), std::move(right));
  }
  rows.emplace_back("-h, --help", "Print help");
  append_rows(out, rows);
  return out.str();
}

// Leaves the first text empty and puts the message, the usage line and a pointer to the matching
// --help into the second.
ParseExit usage_error(const std::string& message, const SubcommandSpec* sub) {
  return ParseExit{EXIT_USAGE, "",
                   "error: " + message + "\n\n" + usage_line(sub) + "\n\nFor more information, try '" +
                       (sub ? std::string(PROGRAM_NAME) + " " + std::string(sub->name) + " --help"
                            : std::string(PROGRAM_NAME) + " --help") +
                       "'.\n"};
}

// The raw values of one parsed subcommand, by field.
struct RawValues {
  // std::less<> lets find() take a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, bool, std::less<>> flags;

  // Given value, else the default text; only for options that have one or the other.
  const std::string& text(std::string_view field) const { return values.find(field)->second; }
  std::optional<std::string> optional(std::string_view field) const {
    auto it = values.find(field);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// Dispatches on the subcommand name. Any name not tested here is built as Init. The dereferenced
// parses below hold because given values passed the validator and defaults passed check_value
// before this call.
Command build_command(const SubcommandSpec& sub, const RawValues& raw) {
  auto path = [&](std::string_view f) { return std::filesystem::path(raw.text(f)); };
  auto optional_path = [&](std::string_view f) -> std::optional<std::filesystem::path> {
    if (auto v = raw.optional(f)) return std::filesystem::path(*v);
    return std::nullopt;
  };
  const std::string_view name = sub.name;
  if (name == "service") return Command{Command::Service{path("data_dir")}};
  if (name == "serve") return Command{Command::Serve{path("data_dir")}};
  if (name == "doctor") return Command{Command::Doctor{path("data_dir")}};
  if (name == "rotate-token") return Command{Command::RotateToken{path("data_dir")}};
  if (name == "stage-release") {
    return Command{Command::StageRelease{path("data_dir"), path("server_binary"), raw.text("server_sha256"),
                                         raw.text("version")}};
  }
  Command::Init init;
  init.data_dir = path("data_dir");
  init.server_binary = path("server_binary");
  init.server_sha256 = raw.text("server_sha256");
  init.domain = raw.text("domain");
  init.admin_domain = raw.optional("admin_domain");
  init.admin_bind = *config::IpAddress::parse(raw.text("admin_bind"));
  init.public_bind = *config::Ipv4Address::parse(raw.text("public_bind"));
  init.admin_port = *parse_port(raw.text("admin_port"));
  init.tls_cert = optional_path("tls_cert");
  init.tls_key = optional_path("tls_key");
  // public_ip has no default, so it is set only when given.
  if (auto v = raw.optional("public_ip")) init.public_ip = config::Ipv4Address::parse(*v);
  // at() finds the key because parse_subcommand records every flag option, whether given or not.
  init.development = raw.flags.at("development");
  return Command{std::move(init)};
}

// The caller passes only the text before any '=', so "--domain=x" matches "--domain".
const OptionSpec* find_option(const SubcommandSpec& sub, std::string_view name) {
  for (const auto& option : sub.options) {
    if (long_name(option.field) == name) return &option;
  }
  return nullptr;
}

// The first argument that belongs to no option of the subcommand (an unknown option, a short form, a
// stray word), or nothing. A request for help wins over it, as it wins over a missing option.
std::optional<std::string> first_unexpected_argument(const SubcommandSpec& sub,
                                                     const std::vector<std::string>& args) {
  // Starts at 2 to skip the program path and the subcommand. In "prog init --domain x extra",
  // "--domain" takes a value, so "x" is skipped and "extra" is returned. "-d" is returned as it
  // stands, because it lacks "--".
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return std::nullopt;
    if (arg == "--") return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
    if (!arg.starts_with("--")) return arg;
    const std::size_t equals = arg.find('=');
    const OptionSpec* option = find_option(sub, std::string_view(arg).substr(0, equals));
    if (option == nullptr) return arg;
    if (option->kind != Kind::flag && equals == std::string::npos) ++i;  // the next argument is its value
  }
  return std::nullopt;
}

std::variant<Cli, ParseExit> parse_subcommand(const SubcommandSpec& sub,
                                              const std::vector<std::string>& args) {
  // Flags take no value: the library would read "--development=true" as true, the command line refuses it.
  // Each option may appear once; say so plainly rather than in the library's counting terms.
  std::map<std::string, int, std::less<>> seen;
  // Counts both "--name" and "--name=value" spellings of each option. Scanning stops at "--", so
  // later words are left to first_unexpected_argument and CLI11.
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--") break;
    for (const auto& option : sub.options) {
      const std::string name = long_name(option.field);
      const bool joined = args[i].starts_with(name + "=");
      if (option.kind == Kind::flag && joined) return usage_error(name + " takes no value", &sub);
      if ((args[i] == name || joined) && ++seen[name] > 1) {
        return usage_error(name + " cannot be used more than once", &sub);
      }
    }
  }

  // Name what does not belong before complaining about what is missing.
  if (auto stray = first_unexpected_argument(sub, args)) {
    return usage_error("unexpected argument '" + *stray + "' found", &sub);
  }

  // A fresh CLI11 app is built on every call from the spec alone.
  CLI::App app{std::string(sub.about), std::string(sub.name)};
  app.set_help_flag("-h,--help");
  app.allow_extras(false);
  app.positionals_at_end(false);
  std::map<std::string, CLI::Option*, std::less<>> options;
  for (const auto& spec : sub.options) {
    CLI::Option* option = nullptr;
    if (spec.kind == Kind::flag) {
      option = app.add_flag(long_name(spec.field))->disable_flag_override();
    } else {
      option = app.add_option(long_name(spec.field));
      // A non-flag option takes exactly one value, and check_value's text becomes the refusal
      // message.
      option->type_name(value_name(spec.field))->expected(1);
      const Kind kind = spec.kind;
      option->check(CLI::Validator([kind](std::string& value) { return check_value(kind, value); }, "", ""));
      if (spec.required) option->required();
    }
    // Backs up the earlier count: a repeat that got past it still ends in a ParseError.
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    options.emplace(spec.field, option);
  }
  auto option_of = [&options](std::string_view field) { return options.find(field)->second; };
  for (const auto& spec : sub.options) {
    // Wired in a second pass because an option may need one declared after it, as tls_cert needs
    // tls_key.
    if (!spec.needs.empty()) option_of(spec.field)->needs(option_of(spec.needs));
  }

  // The subcommand's own arguments, without the program path and the subcommand name.
  std::vector<std::string> rest(args.begin() + 2, args.end());
  std::reverse(rest.begin(), rest.end());  // the library takes them last-first
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    // An explicit help request exits 0 with the subcommand's help, even when required options are
    // missing.
    return ParseExit{0, help_text(&sub), ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what(), &sub);
  }

  // Flags are always recorded. A value comes from the single given result or else the default. An
  // option with neither is left out, so optional() returns nullopt for it.
  RawValues raw;
  for (const auto& spec : sub.options) {
    const CLI::Option* option = option_of(spec.field);
    if (spec.kind == Kind::flag) {
      raw.flags.emplace(spec.field, option->count() > 0);
    } else if (option->count() > 0) {
      // The Throw policy above ensures there is exactly one result here.
      raw.values.emplace(spec.field, option->results().front());
    } else if (!spec.default_text.empty()) {
      // A default is converted exactly like a given value.
      if (auto refusal = check_value(spec.kind, std::string(spec.default_text)); !refusal.empty()) {
        return usage_error(long_name(spec.field) + ": " + refusal, &sub);
      }
      raw.values.emplace(spec.field, std::string(spec.default_text));
    }
  }
  return Cli{build_command(sub, raw)};
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  // With no subcommand at all, the general help goes out as the error text with the usage exit
  // code.
  if (args.size() < 2) return ParseExit{EXIT_USAGE, "", help_text(nullptr)};

  // Arguments before the subcommand: only the help and version flags.
  const std::string& first = args[1];
  if (first == "-h" || first == "--help") return ParseExit{0, help_text(nullptr), ""};
  if (first == "-V" || first == "--version") {
    return ParseExit{0, std::string(PROGRAM_NAME) + " " + VERSION + "\n", ""};
  }
  // "help" alone or "help <subcommand>" is accepted. An unknown name or any further word is
  // refused.
  if (first == "help") {
    if (args.size() == 2) return ParseExit{0, help_text(nullptr), ""};
    const SubcommandSpec* sub = find_subcommand(args[2]);
    if (sub == nullptr) return usage_error("unrecognized subcommand '" + args[2] + "'", nullptr);
    if (args.size() > 3) return usage_error("unexpected argument '" + args[3] + "'", nullptr);
    return ParseExit{0, help_text(sub), ""};
  }
  // Any other leading option is refused before the subcommand lookup. For example, "--data-dir x
  // serve" fails at "--data-dir".
  if (first.starts_with("-")) return usage_error("unexpected argument '" + first + "'", nullptr);
  const SubcommandSpec* sub = find_subcommand(first);
  if (sub == nullptr) return usage_error("unrecognized subcommand '" + first + "'", nullptr);
  return parse_subcommand(*sub, args);
}

}  // namespace sarovel::cli
