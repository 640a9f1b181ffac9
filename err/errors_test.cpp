// The pending error.
#include "err/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

std::string captured_print() {
  ::testing::internal::CaptureStderr();
  err_print_error();
  return ::testing::internal::GetCapturedStderr();
}

TEST(Errors, NullOrEmptyLeavesNothingPending) {
  for (const char* msg : {static_cast<const char*>(nullptr), ""}) {
    err_set_error("old");
    err_set_error(msg);
    EXPECT_EQ(nullptr, err_get_error());
    EXPECT_EQ("", captured_print());
  }
}

TEST(Errors, LaterMessageReplacesEarlierAndPrintingKeepsIt) {
  err_set_error("first");
  err_set_error("second");
  EXPECT_STREQ("second", err_get_error());
  EXPECT_EQ("second\n", captured_print());
  EXPECT_EQ("second\n", captured_print());
  err_clear_error();
  EXPECT_EQ(nullptr, err_get_error());
}

TEST(Errors, PrintfFormatsAndKeepsEmptyResult) {
  err_printf_set_error("Incomprehensible radius : %s", "abc");
  EXPECT_STREQ("Incomprehensible radius : abc", err_get_error());
  err_printf_set_error("%s", "");
  ASSERT_NE(nullptr, err_get_error());
  EXPECT_STREQ("", err_get_error());
}

TEST(Errors, PrintfTruncatesAtItsBuffer) {
  const std::string huge(5000, 'x');
  err_printf_set_error("File %s does not exist.", huge.c_str());
  ASSERT_NE(nullptr, err_get_error());
  EXPECT_EQ(1999u, std::strlen(err_get_error()));
}

TEST(Errors, SystemErrorJoinsTagAndText) {
  errno = ENOENT;
  err_set_sys_error("fseek");
  EXPECT_EQ(std::string("fseek : ") + std::strerror(ENOENT), err_get_error());
}

} // namespace
