// File and block identifiers: version, machine and a time stamp.
//
// A veskId on disk, five big-endian words (20 bytes):
//   offset size  field
//        0    4  version     0x00010003 (major 1 in the upper half, minor 3)
//        4    8  machid[2]   hardware-address bytes 0..5, then two zero bytes
//       12    4  time.secs   seconds since the epoch, lower 32 bits
//       16    4  time.usecs  microseconds plus a pseudo-random 0..999
#include <cstdlib>

#include "vesk/vesk.h"

int vesk_new_file_id(veskId* id) {
  int machid[2] = {0, 0};
  // A machine without a usable interface still gets identifiers; the
  // message of the failed query stays pending.
  if (vesk_get_machid(machid) != 0)
    machid[0] = machid[1] = 0;
  long secs = 0;
  long usecs = 0;
  if (vesk_get_time(&secs, &usecs) != 0)
    return -1;
  id->version = VESK_ID_VERSION;
  id->machid[0] = machid[0];
  id->machid[1] = machid[1];
  id->time.secs = static_cast<vesk_int_t>(static_cast<unsigned long>(secs) & 0xFFFFFFFFu);
  // Not normalised: usecs may reach one million or more.
  id->time.usecs = static_cast<vesk_int_t>(usecs + std::rand() % 1000);
  return 0;
}
