/*
 * Splits an open file into words using a four-state scanner that runs over a 64 KiB buffer
 * refilled with fread. The state, buffer and position persist between next calls, so a word, quote
 * or comment may span refills, and the stream should not be read elsewhere in between.
 */
#include "kiv/words.h"

kivWords::kivWords(std::FILE* f, const kivWordRules& rules) : f_(f), rules_(rules) {
  for (const char* b = rules.blanks; *b; ++b)
    blank_[static_cast<unsigned char>(*b)] = true;
}

void kivWords::keep(std::string* word, char c) const {
  if (word->size() <= rules_.max_word)
    word->push_back(c);
}

int kivWords::next(std::string* word) {
  word->clear();
  for (;;) {
    if (pos_ == got_) {
      got_ = std::fread(buf_, 1, sizeof buf_, f_);
      pos_ = 0;
      if (got_ == 0)
        return std::ferror(f_) ? -1 : word->empty() ? 0 : 1;
    }
    const char c = buf_[pos_++];
    const bool blank = blank_[static_cast<unsigned char>(c)];
    switch (at_) {
    case At::kComment:
      if (c == '\n' || c == '\r')
        at_ = At::kBetween;
      break;
    case At::kQuoted:
      if (c != '"') {
        keep(word, c);
        break;
      }
      at_ = At::kBetween;
      if (!word->empty())
        return 1;
      break;
    case At::kWord:
      if (blank) {
        at_ = At::kBetween;
        return 1;
      }
      keep(word, c);
      break;
    case At::kBetween:
      if (blank)
        break;
      if (c == '#' || c == '%') {
        at_ = At::kComment;
      } else if (rules_.quotes && c == '"') {
        at_ = At::kQuoted;
      } else {
        at_ = At::kWord;
        keep(word, c);
      }
      break;
    }
  }
}
