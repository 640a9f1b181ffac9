// Numbers as the programs read them, and an option's usage entry.
#include "kiv/command_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "tests/support/support.h"

namespace {

using Kind = kivNumberKind;

// Whatever the kind, the count and the values are those of sscanf with
// "%f:%f:%f", which the tool's options have always been read with.
TEST(CommandLine, ReadsWhatScanfReadsAndSaysWhatItWas) {
  struct Case {
    const char* text;
    Kind kind; // of the first number
  };
  const Case cases[] = {
      {"5", Kind::Decimal},
      {"5mm", Kind::Decimal},
      {" \t+.5", Kind::Decimal},
      {"-0", Kind::Decimal},
      {"0e-999", Kind::Decimal}, // zero however it is written
      {"1e", Kind::Decimal},     // scanf takes "1e" and reads 1
      {"100ergs", Kind::Decimal},
      {"3.4028235e38", Kind::Decimal},
      {"1.2e-38", Kind::Decimal},
      {"0x10", Kind::Hexadecimal},
      {"-0X1p3", Kind::Hexadecimal},
      {"nan", Kind::NotFinite},
      {"-infinity", Kind::NotFinite},
      {"3.4028236e38", Kind::Overflow},
      {"1e300", Kind::Overflow},
      {"1e-300", Kind::Underflow},
      {"1e-40", Kind::Underflow},
      {"0.0001e-40", Kind::Underflow},
      {"1:2:3", Kind::Decimal},
      {"1:2:3:4", Kind::Decimal},
      {"1: 2:\t3mm", Kind::Decimal},
      {"1 :2:3", Kind::Decimal}, // the separator must follow at once
      {"1:2", Kind::Decimal},
      {"1::3", Kind::Decimal},
      {"infin", Kind::Decimal}, // not read at all
      {"x", Kind::Decimal},
      {"", Kind::Decimal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    float want[3] = {-1, -1, -1};
    const int scanned = std::sscanf(c.text, "%f:%f:%f", &want[0], &want[1], &want[2]);
    kivNumber got[3];
    const int n = kiv_read_numbers(c.text, ':', 3, got);
    ASSERT_EQ(scanned < 0 ? 0 : scanned, n);
    for (int k = 0; k < n; ++k) {
      if (std::isnan(want[k]))
        EXPECT_TRUE(std::isnan(got[k].value));
      else
        EXPECT_EQ(want[k], got[k].value) << k;
    }
    if (n > 0) {
      EXPECT_EQ(c.kind, got[0].kind);
    }
  }
}

TEST(CommandLine, UsageEntryColumns) {
  struct Case {
    kivOption option;
    std::string entry;
  };
  const double values[3] = {1.25, -2, 90};
  const Case cases[] = {
      {{"--all", nullptr, 0, "Write all."}, "\t--all             Write all.\n"},
      {{"--grid", "dist/mm", 0, "Spacing (default = %6.1f mm).", 9},
       "\t--grid    dist/mm Spacing (default =    1.2 mm).\n"},
      {{"--origin", "x:y:z/mm", 0, "origin\n(default = %.1f:%.1f:%.1f mm)"},
       "\t--origin x:y:z/mm origin\n\t                  (default = 1.2:-2.0:90.0 mm)\n"},
      {{"--a-very-long-option", "arg", 0, "Text."}, "\t--a-very-long-option arg Text.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option.name);
    testing_support::TempDir dir;
    const std::string name = dir.file("usage.txt");
    std::FILE* f = std::fopen(name.c_str(), "w");
    ASSERT_NE(nullptr, f);
    kiv_print_option(f, c.option, values);
    std::fclose(f);
    EXPECT_EQ(c.entry, testing_support::read_text(name));
  }
}

} // namespace
