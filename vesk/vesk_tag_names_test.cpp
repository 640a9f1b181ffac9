// The name table against the ids it names: a tag or block kind added to
// vesk_types.h without a name would be listed as "unknown" by the inspector
// in every file that holds it.
#include "vesk/vesk_tag_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Constant {
  std::string name;
  int value;
};

// Every `inline constexpr vesk_int_t PREFIX... = N;` of the types header.
std::vector<Constant> constants(const std::string& prefix) {
  std::ifstream in(std::string(KIV_SOURCE_ROOT) + "/vesk/vesk_types.h");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const std::regex def("inline constexpr vesk_int_t (" + prefix + "[A-Z_]+) = (\\d+);");
  std::vector<Constant> out;
  for (std::sregex_iterator it(all.begin(), all.end(), def), end; it != end; ++it)
    out.push_back({(*it)[1], std::stoi((*it)[2])});
  return out;
}

} // namespace

TEST(VeskTagNames, EveryTagKindIsNamed) {
  const std::vector<Constant> kinds = constants("VESK_");
  ASSERT_GT(kinds.size(), 40u); // the header was found and parsed
  for (const Constant& c : kinds) {
    SCOPED_TRACE(c.name);
    const veskTagName* t = vesk_tag_name(c.value);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(c.value, t->kind);
  }
  std::size_t named = 0;
  for (const veskTagName& t : vesk_tag_names())
    named += t.name ? 1 : 0;
  EXPECT_EQ(kinds.size(), named) << "a name for a kind without a constant";
  EXPECT_EQ(nullptr, vesk_tag_name(3401));
}

TEST(VeskTagNames, EveryBlockKindIsNamed) {
  const std::vector<Constant> kinds = constants("VESKB_");
  ASSERT_GT(kinds.size(), 5u);
  for (const Constant& c : kinds) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(nullptr, vesk_block_kind_name(c.value));
  }
  EXPECT_EQ(nullptr, vesk_block_kind_name(12345));
}
