// Reading linear MNI transform files.
#include "kiv/io/mni_xfm.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/misc.h"
#include "kiv/num/transforms.h"

namespace {

// After blanks are trimmed from both ends, the whole first line must equal this text; nothing else
// may share that line.
constexpr std::string_view kMagic = "MNI Transform File";

// A word of the statements, kept with its 1-based line number so that errors found after
// tokenizing still name the right line.
struct Token {
  std::string text;
  int line;
};

// '\n' is not listed because text is split into lines on it before this runs. '\r' is listed so
// CRLF files read the same as LF ones.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back()))
    s.remove_suffix(1);
  return s;
}

// The words of one line: '=' and ';' stand alone, anything else runs to a
// blank or to one of them.
void add_tokens(std::string_view line, int lineno, std::vector<Token>& out) {
  // Example: "Transform_Type=Linear;" yields "Transform_Type", "=", "Linear", ";", so '=' and ';'
  // need no blanks around them, and "20.5;" yields "20.5" and ";". A ',' is not a separator, so
  // "1,0" stays one word.
  std::size_t k = 0;
  while (k < line.size()) {
    if (is_blank(line[k])) {
      ++k;
    } else if (line[k] == '=' || line[k] == ';') {
      out.push_back({std::string(1, line[k]), lineno});
      ++k;
    } else {
      const std::size_t start = k;
      while (k < line.size() && !is_blank(line[k]) && line[k] != '=' && line[k] != ';')
        ++k;
      out.push_back({std::string(line.substr(start, k - start)), lineno});
    }
  }
}

// tokenize fills tokens_, then statement consumes one statement at a time from at_. The flags
// record which statements have been seen, m_ receives the numbers, and make builds the result.
// Nothing is reset between calls, so each text needs a fresh Reader.
class Reader {
public:
  // A null filename becomes an empty string, so the messages can still be formatted.
  explicit Reader(const char* filename) : name_(filename ? filename : "") {}
  veskCoordTrans* read(std::string_view text);

private:
  // Always returns false, so callers can write return fail(...). A line of 0 means the message
  // concerns the whole file and is printed without a line number.
  bool fail(int line, const std::string& what) const {
    if (line > 0)
      err_printf_set_error("%s, line %d: %s", name_.c_str(), line, what.c_str());
    else
      err_printf_set_error("%s: %s", name_.c_str(), what.c_str());
    return false;
  }
  bool tokenize(std::string_view text);
  bool statement();
  bool expect(const char* what, const std::string& after);
  bool transform_type(int line);
  bool linear_transform(int line);
  bool numbers(int line);
  veskCoordTrans* make() const;
  // The line used for errors at the end of the tokens: the last token's line, or 1 when nothing
  // followed the first line.
  int last_line() const { return tokens_.empty() ? 1 : tokens_.back().line; }

  std::string name_;
  std::vector<Token> tokens_;
  // Index of the next token not yet consumed.
  std::size_t at_ = 0;
  bool have_type_ = false, have_matrix_ = false;
  // The 3 by 4 matrix, row by row, in the file's units; it stays zero until numbers() fills it.
  double m_[12] = {};
};

bool Reader::tokenize(std::string_view text) {
  int lineno = 0;
  // Using <= lets text without a final '\n' still yield its last line. Text ending in '\n' yields
  // a final empty line, which is skipped. Empty text yields one empty line, which then fails the
  // first-line check.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view line = text.substr(start, end - start);
    ++lineno;
    // This runs before anything else on the line, so a NUL anywhere is refused, even inside a
    // comment.
    if (line.find('\0') != std::string_view::npos)
      return fail(lineno, "the line contains a NUL character.");
    if (lineno == 1) {
      if (trimmed(line) != kMagic) {
        err_printf_set_error("%s is not an MNI transform file: its first line is not \"%s\".",
                             name_.c_str(), kMagic.data());
        return false;
      }
    } else if (const std::string_view t = trimmed(line); !t.empty() && t.front() != '%') {
      add_tokens(t, lineno, tokens_);
    }
    // Moves past the '\n'. After the last line, start becomes size+1 and the loop ends.
    start = end + 1;
  }
  return true;
}

// The token is consumed only on an exact match. `after` names what came before it, giving messages
// such as: expected "=" after Transform_Type, found "Linear".
bool Reader::expect(const char* what, const std::string& after) {
  if (at_ < tokens_.size() && tokens_[at_].text == what) {
    ++at_;
    return true;
  }
  if (at_ < tokens_.size())
    return fail(tokens_[at_].line, "expected \"" + std::string(what) + "\" after " + after +
                                       ", found \"" + tokens_[at_].text + "\".");
  // When the tokens run out, the message takes the last token's line, since there is no token to
  // point at.
  return fail(last_line(), "expected \"" + std::string(what) + "\" after " + after +
                               ", found the end of the file.");
}

bool Reader::transform_type(int line) {
  // A second Transform_Type is refused even when it repeats Linear.
  if (have_type_)
    return fail(line, "a second transform; only a single linear transform is read.");
  if (at_ >= tokens_.size())
    return fail(line, "Transform_Type has no value.");
  const Token& value = tokens_[at_++];
  if (value.text != "Linear")
    return fail(value.line,
                "the transform type is " + value.text + "; only Linear transforms are read.");
  have_type_ = true;
  return expect(";", "the transform type");
}

// The numbers up to the ';', exactly 12 of them, each finite.
bool Reader::numbers(int line) {
  // Numbers past the twelfth are still counted but not stored, so a count error reports the real
  // number, for example 13.
  int count = 0;
  for (; at_ < tokens_.size() && tokens_[at_].text != ";"; ++at_) {
    const Token& t = tokens_[at_];
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(t.text.c_str(), &end);
    // strtod must consume the whole token, so "1,0" stops at ',' and is refused. "nan" and
    // "1e999", which overflows to infinity, do parse but are refused below as not finite.
    if (end == t.text.c_str() || *end != '\0')
      return fail(t.line, "\"" + t.text + "\" in Linear_Transform is not a number.");
    if (!std::isfinite(v))
      return fail(t.line, "the number " + t.text + " in Linear_Transform is not finite.");
    if (count < 12)
      m_[count] = v;
    ++count;
  }
  // The tokens ended before any ';' was found.
  if (at_ >= tokens_.size())
    return fail(last_line(), "Linear_Transform is not ended by \";\".");
  // Consumes the ';'.
  ++at_;
  // The count is checked only after the ';', so 11, 13 and 0 numbers all get this message. It is
  // reported on the Linear_Transform line, not on the line of the ';'.
  if (count != 12)
    return fail(line, "Linear_Transform needs 12 numbers (3 rows of 4), found " +
                          std::to_string(count) + ".");
  return true;
}

bool Reader::linear_transform(int line) {
  if (have_matrix_)
    return fail(line, "a second transform; only a single linear transform is read.");
  // The matrix may only follow a Transform_Type statement, and transform_type sets that flag only
  // for Linear.
  if (!have_type_)
    return fail(line, "Linear_Transform comes before Transform_Type = Linear.");
  have_matrix_ = true;
  return numbers(line);
}

bool Reader::statement() {
  // read calls this only while at_ < tokens_.size(), so a token is always there.
  const Token& name = tokens_[at_++];
  if (name.text != "Transform_Type" && name.text != "Linear_Transform")
    return fail(name.line,
                "unexpected \"" + name.text + "\"; expected Transform_Type or Linear_Transform.");
  if (!expect("=", name.text))
    return false;
  // The statement word's line is passed on for errors that concern the statement as a whole.
  return name.text == "Transform_Type" ? transform_type(name.line) : linear_transform(name.line);
}

veskCoordTrans* Reader::make() const {
  // The values are rounded to float before the singularity test, so the test judges what the
  // record will hold. Rows (1,2,3) and (2,4,6.00000001) are independent as doubles, but 6.00000001
  // becomes 6.0f, which makes them dependent.
  float rot[3][3], move[3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      rot[i][j] = static_cast<float>(m_[4 * i + j]);
    // Columns 0 to 2 form rot. The fourth column becomes move after division by kMmPerM, giving
    // the metres the header says transformations hold.
    move[i] = static_cast<float>(m_[4 * i + 3] / kMmPerM);
  }
  // Singular as the single-precision record will hold it, or as good as
  // singular: the determinant against the product of the rows' lengths.
  double det = 0, scale = 1;
  // Cofactor expansion along row 0. For j = 0, 1, 2 the pair (j1, j2) is (1,2), (2,0), (0,1),
  // which gives each term its sign without explicit negation.
  for (int j = 0; j < 3; ++j) {
    const int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
    det += double{rot[0][j]} *
           (double{rot[1][j1]} * double{rot[2][j2]} - double{rot[1][j2]} * double{rot[2][j1]});
  }
  // The product of the row lengths bounds |det|, so det/scale does not depend on units: it is 1
  // for a rotation and 0 when the matrix is singular. An all-zero rotation gives scale 0, and then
  // 0 > 0 fails.
  for (int i = 0; i < 3; ++i)
    scale *= std::sqrt(double{rot[i][0]} * rot[i][0] + double{rot[i][1]} * rot[i][1] +
                       double{rot[i][2]} * rot[i][2]);
  // Written as !(a > b) so that a NaN determinant also counts as singular.
  if (!(std::fabs(det) > 1e-9 * scale) || !std::isfinite(det)) {
    fail(0, "the matrix of Linear_Transform is singular.");
    return nullptr;
  }
  veskCoordTrans* t = vesk_make_transform2(VESKV_COORD_RAS, VESKV_COORD_MNI_TAL, rot, move);
  // A null from the builder means the inverse could not be formed.
  if (!t)
    fail(0, "the matrix of Linear_Transform cannot be inverted.");
  return t;
}

veskCoordTrans* Reader::read(std::string_view text) {
  if (!tokenize(text))
    return nullptr;
  while (at_ < tokens_.size())
    if (!statement())
      return nullptr;
  // Checked after all statements are read, so a file with only "Transform_Type = Linear;" gets the
  // message about the missing Linear_Transform instead.
  if (!have_type_) {
    fail(0, "no Transform_Type is given.");
    return nullptr;
  }
  if (!have_matrix_) {
    fail(0, "no Linear_Transform is given.");
    return nullptr;
  }
  return make();
}

} // namespace

veskCoordTrans* kiv_parse_mni_xfm(const char* text, long long len, const char* filename) {
  // Null text or a len of zero or less is read as empty text, which then fails the first-line
  // check.
  const std::string_view all(text ? text : "", text && len > 0 ? static_cast<std::size_t>(len) : 0);
  // The std::string and std::vector work can throw std::bad_alloc. It is caught here so the
  // C-style interface returns null with a memory error set.
  try {
    return Reader(filename).read(all);
  } catch (const std::bad_alloc&) {
    err_set_memory_error("Cannot allocate the work space for reading an MNI transform file.");
    return nullptr;
  }
}

veskCoordTrans* kiv_read_mni_xfm(const char* filename) {
  if (!filename) {
    err_set_error("No MNI transform file was named.");
    return nullptr;
  }
  std::string text;
  // On failure the helper has already set the open or read error, which names the file.
  if (kiv_read_text_file(filename, "the MNI transform file", text) != 0)
    return nullptr;
  return kiv_parse_mni_xfm(text.data(), static_cast<long long>(text.size()), filename);
}

veskCoordTrans* kiv_surf_RAS_MNI_tal(const veskCoordTrans* surf_RAS_RAS_t,
                                     const veskCoordTrans* ras_mni_t) {
  // Null inputs return null without setting any error.
  if (!surf_RAS_RAS_t || !ras_mni_t)
    return nullptr;
  const veskCoordTrans& a = *surf_RAS_RAS_t;
  const veskCoordTrans& b = *ras_mni_t;
  // The order of the arguments matters. Swapping them fails here, and the message lists a's frames
  // and then b's.
  if (a.from != VESKV_COORD_MRI || a.to != VESKV_COORD_RAS || b.from != VESKV_COORD_RAS ||
      b.to != VESKV_COORD_MNI_TAL) {
    err_printf_set_error("Cannot chain the transformations %s -> %s and %s -> %s into surface "
                         "RAS -> MNI Talairach.",
                         kiv_coord_frame_name(a.from), kiv_coord_frame_name(a.to),
                         kiv_coord_frame_name(b.from), kiv_coord_frame_name(b.to));
    return nullptr;
  }
  // b (a r + a.move) + b.move, in double, rounded once.
  float rot[3][3], move[3];
  // The result is rot = b.rot·a.rot and move = b.rot·a.move + b.move, each summed in double and
  // rounded to float once. Example: a is the identity with move (0.001, 0.002, 0.003); b has rows
  // (2,0,0), (0,0,-1), (0,1,0) and move (0.01, 0.02, 0.03). Then (0.005, 0, 0) maps to (0.022,
  // 0.017, 0.032).
  for (int i = 0; i < 3; ++i) {
    double mv = b.move[i];
    for (int j = 0; j < 3; ++j) {
      double r = 0;
      for (int k = 0; k < 3; ++k)
        r += double{b.rot[i][k]} * double{a.rot[k][j]};
      rot[i][j] = static_cast<float>(r);
      // This sums b.rot[i][j]·a.move[j] over j, reusing the j loop of the rotation product.
      mv += double{b.rot[i][j]} * double{a.move[j]};
    }
    move[i] = static_cast<float>(mv);
  }
  return vesk_make_transform2(VESKV_COORD_MRI, VESKV_COORD_MNI_TAL, rot, move);
}
