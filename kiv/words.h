// The words of a text file of numbers, one piece of the file at a time.
// Position files and value files share it; each passes its own rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>

/// How a file's text splits into words. In every file, # or % where a word
/// would start begins a comment up to the end of its line.
struct kivWordRules {
  /// Characters that separate words (the NUL character never does).
  const char* blanks;
  /// Whether a word starting with " runs to the next " (blanks included,
  /// quotes dropped); an empty quoted word is skipped.
  bool quotes;
  /// Characters kept of a word. A longer word is cut to max_word + 1, so
  /// that the caller sees it is too long while memory stays bounded.
  std::size_t max_word;
};

/// Reads the words of an open file from where it stands.
class kivWords {
public:
  kivWords(std::FILE* f, const kivWordRules& rules);
  /// 1 with the next word, 0 at the end of the file, -1 when reading fails
  /// (errno tells why).
  int next(std::string* word);

private:
  enum class At { kBetween, kWord, kQuoted, kComment };
  void keep(std::string* word, char c) const;

  std::FILE* f_;
  kivWordRules rules_;
  std::array<bool, 256> blank_{};
  At at_ = At::kBetween;
  char buf_[1 << 16];
  std::size_t pos_ = 0, got_ = 0;
};
