// Label tables (--lut): lines of "id name r g b a", comments from '#'. The
// whole input is one table; a table read is then asked for a name and a
// number taken from the input's first bytes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "kiv/io/label_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  kivLabelTable* t = kiv_parse_label_table(text, static_cast<long long>(size), "input.lut");
  if (t) {
    if (t->nlabel <= 0 || !t->labels)
      std::abort();
    for (int k = 0; k < t->nlabel; ++k) {
      const kivLabel& l = t->labels[k];
      if (!l.name || kiv_label_by_name(t, l.name) != &l || kiv_label_by_number(t, l.id) != &l)
        std::abort();
      for (const int c : l.rgba)
        if (c < 0 || c > 255)
          std::abort();
    }
    const std::string word(text, std::min<std::size_t>(size, 8));
    (void)kiv_label_by_name(t, word.c_str());
  }
  kiv_free_label_table(t);
  // The same bytes as a file, through the reader that the tool uses.
  const fuzz_support::InputFile in(data, size, ".lut");
  kiv_free_label_table(kiv_read_label_table(in.name()));
  return 0;
}
