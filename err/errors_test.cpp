// The pending error.
#include "err/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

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

// Each thread sees only its own message: a failure on one thread neither
// replaces nor clears the message of another, and a new thread starts with
// none pending.
TEST(Errors, EachThreadHasItsOwnMessage) {
  err_set_error("main thread");
  std::string seen_at_start = "unset", seen_after = "unset";
  std::thread other([&] {
    const char* at_start = err_get_error();
    seen_at_start = at_start ? at_start : "none";
    errno = ENOENT;
    err_set_sys_error("other");
    seen_after = err_get_error();
  });
  other.join();
  EXPECT_EQ("none", seen_at_start);
  EXPECT_EQ(std::string("other : ") + std::strerror(ENOENT), seen_after);
  EXPECT_STREQ("main thread", err_get_error());
  err_clear_error();
}

// A kind belongs to its message: any new message or a clear drops it, and
// another thread's kind is not seen.
TEST(Errors, KindGoesWithItsMessage) {
  err_printf_set_memory_error("Failed to allocate memory for a %d x %d matrix", 7, 3);
  EXPECT_STREQ("Failed to allocate memory for a 7 x 3 matrix", err_get_error());
  EXPECT_EQ(ERR_NO_MEMORY, err_error_kind());
  errKind in_other = ERR_NO_MEMORY;
  std::thread other([&] { in_other = err_error_kind(); });
  other.join();
  EXPECT_EQ(ERR_GENERAL, in_other);

  const struct {
    const char* what;
    void (*replace)();
  } replacements[] = {
      {"message", [] { err_set_error("plain"); }},
      {"printf", [] { err_printf_set_error("%s", "plain"); }},
      {"system",
       [] {
         errno = ENOENT;
         err_set_sys_error("open");
       }},
      {"clear", [] { err_clear_error(); }},
  };
  for (const auto& r : replacements) {
    SCOPED_TRACE(r.what);
    err_set_memory_error("no room");
    EXPECT_EQ(ERR_NO_MEMORY, err_error_kind());
    r.replace();
    EXPECT_EQ(ERR_GENERAL, err_error_kind());
  }
  err_set_error("later marked");
  err_set_error_kind(ERR_NO_MEMORY);
  EXPECT_EQ(ERR_NO_MEMORY, err_error_kind());
  EXPECT_STREQ("later marked", err_get_error());
  err_clear_error();
}

TEST(Errors, QuietIsPerThreadAndOffInNewThreads) {
  EXPECT_EQ(0, err_set_quiet(1));
  EXPECT_EQ(1, err_quiet());
  int in_other = -1;
  std::thread other([&] { in_other = err_quiet(); });
  other.join();
  EXPECT_EQ(0, in_other);
  EXPECT_EQ(1, err_set_quiet(0));
  EXPECT_EQ(0, err_quiet());
}

} // namespace
