/*
 * Pins the exact text of format_error_report. It prints "Error: " with the top message, then,
 * after a blank line, a "Caused by:" block. A single cause is indented four spaces and left
 * unnumbered, while several are numbered from zero with right-aligned numbers. The last test reads
 * the chain from nested exceptions built by with_context, not from a list.
 */
#include "cli/report.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace sarovel::cli {
namespace {

TEST(ErrorReport, TopMessageAlone) {
  EXPECT_EQ(format_error_report({"Choose a new data directory; existing data is never replaced"}),
            "Error: Choose a new data directory; existing data is never replaced\n");
}

TEST(ErrorReport, OneCauseIsIndentedAndUnnumbered) {
  EXPECT_EQ(format_error_report({"TLS files could not be loaded", "failed to parse certificate"}),
            "Error: TLS files could not be loaded\n\nCaused by:\n    failed to parse certificate\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedFromZero) {
  EXPECT_EQ(format_error_report({"top", "outer", "inner"}),
            "Error: top\n\nCaused by:\n    0: outer\n    1: inner\n");
}

TEST(ErrorReport, ElevenCausesKeepTheNumbersRightAligned) {
  std::vector<std::string> chain{"top"};
  for (int i = 0; i < 11; ++i) chain.push_back("cause " + std::to_string(i));
  const std::string report = format_error_report(chain);
  // With eleven causes the numbers are two wide, so "9:" gets one more leading space than "10:".
  EXPECT_NE(report.find("\n    9: cause 9\n   10: cause 10\n"), std::string::npos) << report;
  EXPECT_TRUE(report.starts_with("Error: top\n\nCaused by:\n    0: cause 0\n"));
}

TEST(ErrorReport, MultiLineCausesContinueIndented) {
  EXPECT_EQ(format_error_report({"top", "first line\nsecond line"}),
            "Error: top\n\nCaused by:\n    first line\n    second line\n");
  EXPECT_EQ(format_error_report({"top", "a\nb", "c"}),
            "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n");
}

TEST(ErrorReport, ReadsTheNestedChainOfAnError) {
  try {
    // The nested cause is expected to read exactly as os_error_text gives it for the same code.
    with_context("Another manager already owns this data directory", [] { throw_os_error(11); });
  } catch (const std::exception& e) {
    EXPECT_EQ(format_error_report(e),
              "Error: Another manager already owns this data directory\n\nCaused by:\n    " +
                  os_error_text(11) + "\n");
  }
}

}  // namespace
}  // namespace sarovel::cli
