// Short explanation texts of tag kinds, used in messages and listings.
// Each text is blank-padded to 15 characters except "HPI coil no" and
// "event list", which are kept as they have always been stored.
#include "vesk/vesk.h"

namespace {

// Pairs one tag kind number with its explanation text, so the table below can be scanned row by
// row.
struct Explanation {
  // The tag kind that vesk_get_tag_explanation compares for equality. The table is not sorted by
  // kind (227 comes before 207, for instance), so finding a kind takes a scan from the top.
  int kind;
  // Points to a string literal, which lives for the whole program. Callers get this pointer
  // directly and must not free or change it.
  const char* text;
};

// Searched from the top, first match wins (206 appears twice).
constexpr Explanation kExplanations[] = {
    {100, "file ID        "},  {101, "dir pointer    "},  {102, "directory      "},
    {103, "block ID       "},  {104, "{              "},  {105, "}              "},
    {106, "free list      "},  {107, "free block     "},  {108, "NOP            "},
    {109, "parent FID     "},  {110, "parent BID     "},  {111, "block name     "},
    {200, "nchan          "},  {201, "sfreq          "},  {202, "packing        "},
    {203, "channel        "},  {204, "date           "},  {205, "subject        "},
    {206, "comment        "},  {227, "event comment  "},  {207, "nave           "},
    {208, "firstsamp      "},  {209, "lastsamp       "},  {228, "nsamp          "},
    {229, "time minimum   "},  {210, "aspect type    "},  {211, "ref. event     "},
    {212, "scientist      "},  {213, "dig. point     "},  {234, "dig. string    "},
    {255, "channel pos    "},  {224, "channel cals   "},  {217, "req. event     "},
    {218, "req. limit     "},  {219, "lowpass        "},  {223, "highpass       "},
    {220, "bad chs        "},  {221, "artefacts      "},  {222, "transform      "},
    {230, "subave size    "},  {231, "subave first   "},  {233, "block name     "},
    {225, "HPI bad chs    "},  {226, "HPI cor coef   "},  {215, "HPI slopes     "},
    {216, "HPI # coils    "},  {240, "HPI moments    "},  {241, "HPI g-values   "},
    {242, "HPI fit accept "},  {243, "HPI g limit    "},  {244, "HPI dist limit "},
    {245, "HPI coil no"},      {300, "data buffer    "},  {301, "data skip      "},
    {302, "epoch          "},  {400, "subject id     "},  {401, "first name     "},
    {402, "middle name    "},  {403, "last name      "},  {404, "birthday       "},
    {405, "sex            "},  {406, "handedness     "},  {407, "weight         "},
    {408, "height         "},  {409, "comment        "},  {500, "project id     "},
    {501, "proj. name     "},  {502, "project aim    "},  {503, "proj. pers.    "},
    {504, "proj. comm.    "},  {600, "event ch #'s   "},  {601, "event list"},
    {1101, "MRI source     "}, {2002, "MRI src fmt    "}, {2003, "pixel type     "},
    {2004, "pixel offset   "}, {2005, "pixel scale    "}, {2006, "pixel data     "},
    {2008, "overlay data   "}, {2007, "overlay type   "}, {2020, "MRI orig source"},
    {2021, "MRI orig format"}, {2022, "MRI opixel type"}, {2023, "MRI opixel offs"},
    {2010, "pixel width    "}, {2011, "real width     "}, {2012, "pixel height   "},
    {2013, "real height    "}, {2014, "pixel depth    "}, {2015, "real depth     "},
    {2016, "slice thickness"}, {3001, "sphere orig.   "}, {3002, "sphere coord fr"},
    {3003, "sphere layers  "}, {3101, "surface id     "}, {3102, "surface name   "},
    {3103, "surf.  nnode   "}, {3104, "surface ntri   "}, {3105, "surf.  nodes   "},
    {3106, "surf. triang   "}, {3107, "surf. normals  "}, {3108, "surf. curv. vec"},
    {3109, "surf. curv. val"}, {3111, "BEM method     "}, {3110, "BEM pot. sol.  "},
    {3201, "source dipole  "}, {3411, "proj item kind "}, {3412, "proj item time "},
    {3413, "proj item ign  "}, {3414, "proj nvec      "}, {3415, "proj item vect "},
    {206, "comment        "},  {3417, "proj item chs  "}, {4001, "volume id      "},
    {4002, "volume name    "}, {4003, "volume uid     "}, {4004, "volume uname   "},
    {4005, "vol.  urname   "}, {4006, "volume type    "}, {4007, "volume host    "},
    {4010, "volume mntpt   "}, {4011, "vol.  blocks   "}, {4013, "vol. ablocks   "},
    {4012, "vol. fblocks   "}, {4014, "volume bsize   "}, {4008, "volume rroot   "},
    {4009, "volume sroot   "}, {4015, "volume dir     "}, {5002, "index          "},
    {5001, "index kind     "}, {150, "acq. pars.     "},  {151, "acq. stim seq. "},
};

} // namespace

// Gets the result by a linear search of kExplanations in table order, returning the text of the
// first row whose kind equals the argument. For example, kind 203 yields "channel        " with
// its trailing blanks intact. No copy is made.
const char* vesk_get_tag_explanation(int kind) {
  // A kind that matches no row is compared against every row before the loop falls through.
  for (const Explanation& e : kExplanations)
    if (e.kind == kind)
      return e.text;
  // Returned for any kind absent from the table, such as 999 or any negative number. Unlike most
  // table texts, it is not padded to 15 characters.
  return "unknown";
}
