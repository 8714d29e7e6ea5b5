/*
 * Turns an error chain into the report printed on standard error. append_indented copies a message
 * one character at a time and adds the indent after each newline, so continuation lines line up.
 */
#include "cli/report.hpp"

#include <cstdio>

#include "core/error.hpp"

namespace sarovel::cli {

namespace {

// Writes `message` with `first_prefix` before its first line and `indent` before every later one.
void append_indented(std::string& out, const std::string& message, const std::string& first_prefix,
                     const std::string& indent) {
  out += first_prefix;
  for (char c : message) {
    out += c;
    if (c == '\n') out += indent;
  }
  out += '\n';
}

}  // namespace

std::string format_error_report(const std::vector<std::string>& chain) {
  std::string out = "Error: ";
  // An empty chain still gives a report: "Error: unknown error".
  out += chain.empty() ? std::string("unknown error") : chain.front();
  out += '\n';
  if (chain.size() <= 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    append_indented(out, chain[1], "    ", "    ");
    return out;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    char number[32];
    // For i = 1 this writes "    0: ", seven characters wide, which matches the seven-space indent
    // for continuation lines.
    std::snprintf(number, sizeof number, "%5zu: ", i - 1);
    append_indented(out, chain[i], number, "       ");
  }
  return out;
}

std::string format_error_report(const std::exception& error) {
  return format_error_report(error_chain(error));
}

}  // namespace sarovel::cli
