#pragma once

#include <exception>
#include <string>
#include <vector>

namespace sarovel::cli {

// The text a failed command leaves on standard error: "Error: " and the top message, then, when the
// error has causes, an empty line, "Caused by:" and one line per cause, outermost first. A single cause
// is indented by four spaces; two or more are numbered from 0 in a field of five characters. Lines that
// continue a multi-line cause are indented to line up with its text.
std::string format_error_report(const std::vector<std::string>& chain);
std::string format_error_report(const std::exception& error);

}  // namespace sarovel::cli
