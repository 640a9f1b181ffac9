// The pending error.
#include "err/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The errno and the name ride with the message and go with it: a later
// message of another kind never carries a stale file.
TEST(Errors, FileErrorKeepsErrnoAndNameUntilTheNextMessage) {
  errno = EACCES;
  err_set_file_error("/x/y.vsk");
  EXPECT_EQ(std::string("/x/y.vsk : ") + std::strerror(EACCES), err_get_error());
  EXPECT_EQ(ERR_SYSTEM, err_error_kind());
  EXPECT_EQ(EACCES, err_error_errno());
  EXPECT_STREQ("/x/y.vsk", err_error_filename());
  err_printf_set_error("%s does not exist or is not readable", "a.gz");
  EXPECT_EQ(0, err_error_errno());
  EXPECT_EQ(nullptr, err_error_filename());
  err_set_file_failure(ENOENT, "a.gz");
  EXPECT_STREQ("a.gz does not exist or is not readable", err_get_error());
  EXPECT_EQ(ENOENT, err_error_errno());
  EXPECT_STREQ("a.gz", err_error_filename());
  err_set_error_kind(ERR_BAD_ARGUMENT);
  EXPECT_EQ(nullptr, err_error_filename());
  errno = ENOENT;
  err_set_sys_error("fseek"); // a call, not a file
  EXPECT_EQ(ERR_GENERAL, err_error_kind());
  EXPECT_EQ(0, err_error_errno());
  err_clear_error();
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

struct Heard {
  std::vector<std::pair<errReportLevel, std::string>> reports;
};

void hear(void* context, errReportLevel level, const char* text) {
  static_cast<Heard*>(context)->reports.emplace_back(level, text);
}

// Reports reach the receiver as the exact text, partial lines included, and
// a text longer than any fixed buffer arrives whole.
TEST(Reports, ReceiverGetsTheFormattedText) {
  Heard heard;
  const errReceiver old = err_set_receiver({hear, &heard});
  const std::string long_name(5000, 'x');
  err_report(ERR_INFO, "Setting up interpolation...");
  err_report(ERR_INFO, " %d/%d nonzero values [done]\n", 3, 8);
  err_report(ERR_WARNING, "\tWarning: %d topological defects were fixed.\n", 2);
  err_report(ERR_INFO, "Reading %s...", long_name.c_str());
  err_report_text(ERR_INFO, "");
  const errReceiver mine = err_set_receiver(old);
  EXPECT_EQ(&heard, mine.context);
  ASSERT_EQ(4u, heard.reports.size());
  EXPECT_EQ("Setting up interpolation...", heard.reports[0].second);
  EXPECT_EQ(" 3/8 nonzero values [done]\n", heard.reports[1].second);
  EXPECT_EQ(ERR_WARNING, heard.reports[2].first);
  EXPECT_EQ("Reading " + long_name + "...", heard.reports[3].second);
}

// Each thread starts with the default receiver (stderr), whatever another
// thread set; a null receiver drops the reports.
TEST(Reports, ReceiverIsPerThreadAndDefaultsToStderr) {
  Heard heard;
  const errReceiver old = err_set_receiver({hear, &heard});
  errReceiver in_other{};
  std::string err_text;
  std::thread other([&] {
    in_other = err_set_receiver({nullptr, nullptr});
    err_report(ERR_INFO, "dropped\n");
    err_set_receiver(in_other);
    testing::internal::CaptureStderr();
    err_report(ERR_WARNING, "to stderr %s\n", "here");
    err_text = testing::internal::GetCapturedStderr();
  });
  other.join();
  err_set_receiver(old);
  EXPECT_EQ(err_default_receiver().receive, in_other.receive);
  EXPECT_EQ("to stderr here\n", err_text);
  EXPECT_TRUE(heard.reports.empty());
}

} // namespace
