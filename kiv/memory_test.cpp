// What the process can still have, and the byte counts of messages.
#include "kiv/memory.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/support.h"

namespace {

TEST(Memory, FormatsGigabytesAndMegabytes) {
  const struct {
    double bytes;
    const char* text;
  } cases[] = {
      {62.1e9, "62.1 GB"}, {4096000000.0, "4.1 GB"}, {1e9, "1.0 GB"},
      {999.4e6, "999 MB"}, {512e6, "512 MB"},        {0, "0 MB"},
  };
  for (const auto& c : cases) {
    char buf[32];
    kiv_format_bytes(c.bytes, buf, sizeof buf);
    EXPECT_STREQ(c.text, buf) << c.bytes;
  }
}

// The address-space limit counts what the process already holds: under a
// limit of 300 MB above it, about 300 MB are left, whatever the machine has.
TEST(Memory, AddressSpaceLimitBoundsWhatIsLeft) {
  EXPECT_GT(kiv_memory_available(), 0.0);
  if (testing_support::kAddressChecked)
    GTEST_SKIP() << "address-space limits do not apply under the address checker";
  const std::string seen = testing_support::in_child_with_memory_limit(300L << 20, [] {
    const double left = kiv_memory_available();
    return std::to_string(left > 290e6 && left <= (300L << 20)) + " " + std::to_string(left);
  });
  EXPECT_EQ("1", seen.substr(0, 1)) << seen;
}

} // namespace
