// Numbers are read by sscanf itself, so that every word reads as "%f"
// always read it; the kind comes from the characters it took.
#include "kiv/command_line.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "err/errors.h"

namespace {

// Width of the column that holds the name and argument; continuation lines of the help text are
// indented by the same amount.
constexpr std::size_t kOptionColumn = 18;

// The kind of the number that sscanf read from text[0, len).
kivNumberKind kind_of(const char* text, int len, float value) {
  int k = 0;
  while (k < len && std::isspace(static_cast<unsigned char>(text[k])))
    ++k;
  // After the blanks and one sign, text[k] starts the number's body: for " \t+.5" k is 3, at the
  // '.'.
  if (k < len && (text[k] == '+' || text[k] == '-'))
    ++k;
  // This is checked before the digit test, since a hex body also starts with the digit 0.
  if (k + 1 < len && text[k] == '0' && (text[k + 1] == 'x' || text[k + 1] == 'X'))
    return kivNumberKind::Hexadecimal;
  // sscanf accepted this text as a float, so a body that starts with neither a digit nor '.' is
  // nan or infinity.
  if (k < len && !std::isdigit(static_cast<unsigned char>(text[k])) && text[k] != '.')
    return kivNumberKind::NotFinite;
  if (std::isinf(value))
    return kivNumberKind::Overflow;
  bool nonzero = false;
  // Only mantissa digits count: "0e-999" has no nonzero digit and stays Decimal, while "1e-40" has
  // one and reads as subnormal, so it is Underflow.
  for (; k < len && text[k] != 'e' && text[k] != 'E'; ++k)
    nonzero = nonzero || (text[k] >= '1' && text[k] <= '9');
  if (nonzero && !std::isnormal(value))
    return kivNumberKind::Underflow;
  return kivNumberKind::Decimal;
}

} // namespace

int kiv_read_numbers(const char* text, char sep, int n, kivNumber* out) {
  const char* at = text;
  for (int k = 0; k < n; ++k) {
    if (k > 0) {
      // The separator must follow the number at once: "1 :2" reads one number.
      if (*at != sep)
        return k;
      ++at;
    }
    float value;
    int len = 0;
    // %n gives the characters taken; a failed read returns the count so far, so "1::3" gives 1.
    if (std::sscanf(at, "%f%n", &value, &len) != 1)
      return k;
    out[k] = {value, kind_of(at, len, value)};
    at += len;
  }
  return n;
}

const kivOption* kiv_find_option(std::span<const kivOption> table, const char* word) {
  for (const kivOption& o : table)
    if (std::strcmp(o.name, word) == 0)
      return &o;
  return nullptr;
}

void kiv_print_option(std::FILE* out, const kivOption& o, const double values[3]) {
  std::string column = o.name;
  if (o.arg) {
    column.resize(std::max(column.size(), static_cast<std::size_t>(o.name_width)), ' ');
    column += ' ';
    column += o.arg;
  }
  // Pads the column to 18 characters, or adds one blank when the name and argument are longer.
  column.resize(std::max(column.size() + 1, kOptionColumn), ' ');
  // The format is the table's own text; continuation lines start under the
  // description.
  std::string format = "\t" + column;
  for (const char* c = o.help; *c; ++c)
    format += *c == '\n' ? "\n\t" + std::string(kOptionColumn, ' ') : std::string(1, *c);
  format += '\n';
  std::fprintf(out, format.c_str(), values[0], values[1], values[2]);
}

bool kiv_src_and_out_given(const char* srcname, const char* outname) {
  if (*srcname && *outname)
    return true;
  // A non-empty source name means --out is the missing one.
  err_printf_set_error("%s is required (see --help).", *srcname ? "--out" : "--src");
  return false;
}

bool kiv_take_option_arg(const kivOption& o, std::span<const std::string> args, std::size_t& k,
                         std::string& arg) {
  if (!o.arg) {
    arg.clear();
    return true;
  }
  if (k + 1 >= args.size()) {
    err_printf_set_error("%s: argument required.", args[k].c_str());
    return false;
  }
  arg = args[++k];
  return true;
}
