// Reading label tables.
#include "kiv/io/label_table.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/misc.h"

namespace {

// The id is kept as long long so its range can be checked before it is narrowed to int.
struct Entry {
  long long id;
  std::string name;
  int rgba[4];
};

// Newlines are split off before this, and '\r' counts as blank so lines ending in CR still parse.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The line without its comment, cut into fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  // A '#' anywhere starts a comment, so no field can contain one.
  if (const auto hash = line.find('#'); hash != std::string_view::npos)
    line = line.substr(0, hash);
  std::vector<std::string_view> out;
  std::size_t k = 0;
  // "  1 Left  # x" gives the fields "1" and "Left".
  while (k < line.size()) {
    while (k < line.size() && is_blank(line[k]))
      ++k;
    const std::size_t start = k;
    while (k < line.size() && !is_blank(line[k]))
      ++k;
    if (k > start)
      out.push_back(line.substr(start, k - start));
  }
  return out;
}

// An optional sign and decimal digits only.
bool looks_like_integer(std::string_view s) {
  // An empty string or a lone sign is not a number; "+7" and "-0" are.
  std::size_t k = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (k == s.size())
    return false;
  for (; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9')
      return false;
  return true;
}

bool integer_in(std::string_view s, long long lo, long long hi, long long* v) {
  if (!looks_like_integer(s))
    return false;
  // Copied because a string_view is not NUL-terminated, as strtoll needs.
  const std::string text(s);
  errno = 0;
  const long long x = std::strtoll(text.c_str(), nullptr, 10);
  // errno catches values past long long; the bounds catch the rest.
  if (errno != 0 || x < lo || x > hi)
    return false;
  *v = x;
  return true;
}

class Parser {
public:
  explicit Parser(const char* filename) : filename_(filename ? filename : "") {}
  // Takes one line (without its newline); false with the error set.
  bool line(std::string_view text, int lineno);
  const std::vector<Entry>& entries() const { return entries_; }

private:
  bool fail(int lineno, const std::string& what) const {
    err_printf_set_error("%s, line %d: %s", filename_.c_str(), lineno, what.c_str());
    return false;
  }
  bool check_name(std::string_view name, int lineno) const;

  std::string filename_;
  std::vector<Entry> entries_;
  // Each id and name maps to the line that first gave it, for duplicate messages; std::less<> lets
  // a string_view be looked up without building a string.
  std::map<long long, int> line_of_id_;
  std::map<std::string, int, std::less<>> line_of_name_;
};

bool Parser::check_name(std::string_view name, int lineno) const {
  const std::string quoted = "\"" + std::string(name) + "\"";
  // "12" and "-3" are refused as names; "1e3" is allowed, since it is not all digits.
  if (looks_like_integer(name))
    return fail(lineno, "the label name " + quoted +
                            " is a number; a name must not be, or it could not be told from one.");
  if (name.find(',') != std::string_view::npos)
    return fail(lineno, "the label name " + quoted +
                            " contains a comma; lists of labels are separated by commas.");
  if (const auto it = line_of_name_.find(name); it != line_of_name_.end())
    return fail(lineno, "the label name " + quoted + " was already given on line " +
                            std::to_string(it->second) + ".");
  return true;
}

bool Parser::line(std::string_view text, int lineno) {
  if (text.find('\0') != std::string_view::npos)
    return fail(lineno, "the line contains a NUL character.");
  const std::vector<std::string_view> f = fields_of(text);
  // Blank and comment-only lines are skipped but still counted in the line numbers.
  if (f.empty())
    return true;
  if (f.size() != 6)
    return fail(lineno,
                "expected 6 fields (id name r g b a), found " + std::to_string(f.size()) + ".");
  Entry e{};
  if (!integer_in(f[0], INT_MIN, INT_MAX, &e.id))
    return fail(lineno, "the label number \"" + std::string(f[0]) + "\" is not a 32-bit integer.");
  // The number is checked before the name, so a line repeating both reports the number.
  if (const auto it = line_of_id_.find(e.id); it != line_of_id_.end())
    return fail(lineno, "the label number " + std::to_string(e.id) + " was already given on line " +
                            std::to_string(it->second) + ".");
  if (!check_name(f[1], lineno))
    return false;
  e.name = std::string(f[1]);
  static const char* const kComponent[4] = {"red", "green", "blue", "alpha"};
  for (int c = 0; c < 4; ++c) {
    long long v = 0;
    if (!integer_in(f[static_cast<std::size_t>(2 + c)], 0, 255, &v))
      return fail(lineno, std::string("the ") + kComponent[c] + " value \"" +
                              std::string(f[static_cast<std::size_t>(2 + c)]) +
                              "\" is not an integer from 0 to 255.");
    e.rgba[c] = static_cast<int>(v);
  }
  // Recorded only once every field has passed, so a refused line leaves no trace.
  line_of_id_[e.id] = lineno;
  line_of_name_[e.name] = lineno;
  entries_.push_back(std::move(e));
  return true;
}

kivLabelTable* new_table(const char* filename, const std::vector<Entry>& entries) {
  // calloc zeroes the table, so releasing it on any early return sees no labels and a null
  // filename.
  Owned<kivLabelTable, kiv_free_label_table> t{
      static_cast<kivLabelTable*>(std::calloc(1, sizeof(kivLabelTable)))};
  if (!t) {
    err_set_memory_error("Cannot allocate a label table.");
    return nullptr;
  }
  t->filename = kiv_strdup(filename ? filename : "");
  t->labels = static_cast<kivLabel*>(std::calloc(entries.size(), sizeof(kivLabel)));
  if (!t->filename || !t->labels) {
    err_set_memory_error("Cannot allocate a label table.");
    return nullptr;
  }
  for (const Entry& e : entries) {
    // nlabel grows only after the name is allocated, so on failure it counts only labels that have
    // names.
    kivLabel& l = t->labels[t->nlabel];
    l.name = kiv_strdup(e.name.c_str());
    if (!l.name) {
      err_set_memory_error("Cannot allocate a label table.");
      return nullptr;
    }
    t->nlabel++;
    l.id = static_cast<int>(e.id);
    for (int c = 0; c < 4; ++c)
      l.rgba[c] = e.rgba[c];
  }
  return t.release();
}

} // namespace

namespace {

kivLabelTable* parse_table(const char* text, long long len, const char* filename) {
  // Null text or a length of zero or less gives an empty view, which ends in the "holds no label"
  // error.
  const std::string_view all(text ? text : "", text && len > 0 ? static_cast<std::size_t>(len) : 0);
  Parser parser(filename);
  int lineno = 0;
  for (std::size_t start = 0; start < all.size();) {
    // A last line without a newline ends at the text's end; a final newline adds no empty line, so
    // "a\n" is one line.
    const std::size_t end = std::min(all.find('\n', start), all.size());
    if (!parser.line(all.substr(start, end - start), ++lineno))
      return nullptr;
    start = end + 1;
  }
  if (parser.entries().empty()) {
    err_printf_set_error("The label table %s holds no label.", filename ? filename : "");
    return nullptr;
  }
  return new_table(filename, parser.entries());
}

} // namespace

kivLabelTable* kiv_parse_label_table(const char* text, long long len, const char* filename) {
  // Allocation failures in the parser's strings, vectors and maps become a memory error here
  // instead of escaping through the C interface.
  try {
    return parse_table(text, len, filename);
  } catch (const std::bad_alloc&) {
    err_set_memory_error("Cannot allocate a label table.");
    return nullptr;
  }
}

kivLabelTable* kiv_read_label_table(const char* filename) {
  if (!filename) {
    err_set_error("No label table was named.");
    return nullptr;
  }
  std::string text;
  if (kiv_read_text_file(filename, "the label table", text) != 0)
    return nullptr;
  return kiv_parse_label_table(text.data(), static_cast<long long>(text.size()), filename);
}

void kiv_free_label_table(kivLabelTable* table) {
  if (!table)
    return;
  kiv_free_labels(table->labels, table->nlabel);
  std::free(table->filename);
  std::free(table);
}

// A linear search; the parser keeps names unique, so at most one label matches.
const kivLabel* kiv_label_by_name(const kivLabelTable* table, const char* name) {
  if (!table || !name)
    return nullptr;
  for (int k = 0; k < table->nlabel; ++k)
    if (std::strcmp(table->labels[k].name, name) == 0)
      return &table->labels[k];
  return nullptr;
}

// Ids are unique too, so the first match is the only one.
const kivLabel* kiv_label_by_number(const kivLabelTable* table, int id) {
  if (!table)
    return nullptr;
  for (int k = 0; k < table->nlabel; ++k)
    if (table->labels[k].id == id)
      return &table->labels[k];
  return nullptr;
}
