// What the programs' command lines share: the settings they start from,
// one reading of numbers, and option tables that both parse the words and
// print the usage text, so that the two cannot list different options.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>

/// The settings a run starts from, in metres: the sphere's radius, the
/// grid spacing and the least distance of a grid point from the surface.
inline constexpr float kDefaultSphereRadius = 0.09f;
inline constexpr float kDefaultGridSpacing = 0.005f;
inline constexpr float kDefaultMinDistance = 0.005f;
/// The MNI brain box a template grid covers: x0 x1 y0 y1 z0 z1, metres.
inline constexpr float kDefaultTemplateBox[6] = {-0.090f, 0.090f, -0.126f, 0.090f, -0.072f, 0.108f};

/// What a number read from the command line turned out to be.
enum class kivNumberKind {
  Decimal,     // a decimal number a float holds (0 included)
  Hexadecimal, // written as 0x...
  NotFinite,   // "nan", "inf" or "infinity"
  Overflow,    // decimal, beyond the largest float: read as infinity
  Underflow,   // decimal and not 0, below the smallest normal float: read as 0 or imprecisely
};

struct kivNumber {
  float value; // as scanf's "%f" gives it, whatever the kind
  kivNumberKind kind;
};

/// Reads up to `n` numbers from the start of `text`, separated by single
/// `sep` characters, exactly as sscanf reads "%f<sep>%f..." (blanks before
/// each number skipped; text after the last number read is ignored, so
/// "5mm" reads 5). Returns how many were read, 0 ... n.
int kiv_read_numbers(const char* text, char sep, int n, kivNumber* out);

/// One option of a program's command line.
struct kivOption {
  const char* name; // the whole word, "--grid"
  const char* arg;  // its argument as the usage text names it ("dist/mm"); null: none
  int id;           // the program's own code for the option
  /// The usage text's description. Each "\n" starts a continuation line;
  /// printf conversions take the option's shown values in order.
  const char* help;
  /// The name is padded to this width before its argument, so that the
  /// arguments of neighbouring lines align (0: one blank).
  int name_width = 0;
};

/// The option of `table` named by the whole of `word`; null for none.
const kivOption* kiv_find_option(std::span<const kivOption> table, const char* word);

/// Writes the usage text's entry of option o: a tab, its name and argument
/// in a column of 18 characters, then its description with `values` (up
/// to three; unused ones may be anything) in its conversions.
void kiv_print_option(std::FILE* out, const kivOption& o, const double values[3]);

/// Whether both the source space's and the output's names were given; if
/// not, sets the error "--src is required (see --help)." (or the same of
/// --out when only it is missing).
bool kiv_src_and_out_given(const char* srcname, const char* outname);

/// Reads the argument of option o, the word args[k], into `arg` (empty for
/// an option that takes none) and steps k onto it. When the words end
/// first, sets the error "WORD: argument required." and returns false.
bool kiv_take_option_arg(const kivOption& o, std::span<const std::string> args, std::size_t& k,
                         std::string& arg);
