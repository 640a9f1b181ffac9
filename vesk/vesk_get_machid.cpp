// The machine part of identifiers: the hardware address of a network
// interface, asked for through an IPv4 datagram socket (SIOCGIFCONF for the
// interface list, SIOCGIFHWADDR for each address).
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/scope_exit.h"
#include "err/errors.h"
#include "vesk/vesk.h"
#include "vesk/vesk_internal.h"

namespace {

constexpr int kMaxInterfaces = 64;

// Bytes 0..3 as a big-endian number; bytes 4 and 5 in the two most
// significant bytes of the second word.
void set_machid(const unsigned char* a, int* machid) {
  const unsigned w0 =
      (unsigned{a[0]} << 24) | (unsigned{a[1]} << 16) | (unsigned{a[2]} << 8) | a[3];
  const unsigned w1 = (unsigned{a[4]} << 24) | (unsigned{a[5]} << 16);
  machid[0] = static_cast<int>(w0);
  machid[1] = static_cast<int>(w1);
}

bool all_zero(const unsigned char* a) {
  for (int i = 0; i < 6; ++i)
    if (a[i] != 0)
      return false;
  return true;
}

// The interface list with the hardware address of every IPv4 entry.
int list_interfaces(int sock, std::vector<vesk_internal::Interface>& out) {
  ifreq reqs[kMaxInterfaces];
  std::memset(reqs, 0, sizeof reqs);
  ifconf conf{};
  conf.ifc_len = sizeof reqs;
  conf.ifc_req = reqs;
  if (ioctl(sock, SIOCGIFCONF, &conf) < 0) {
    err_set_sys_error("SIOCGIFCONF");
    return -1;
  }
  const int n = conf.ifc_len / static_cast<int>(sizeof(ifreq));
  for (int i = 0; i < n; ++i) {
    vesk_internal::Interface itf;
    itf.name.assign(reqs[i].ifr_name, strnlen(reqs[i].ifr_name, IFNAMSIZ));
    itf.ipv4 = reqs[i].ifr_addr.sa_family == AF_INET;
    if (itf.ipv4) {
      ifreq hw{};
      std::memcpy(hw.ifr_name, reqs[i].ifr_name, IFNAMSIZ);
      if (ioctl(sock, SIOCGIFHWADDR, &hw) >= 0) {
        itf.has_hwaddr = true;
        std::memcpy(itf.hwaddr, hw.ifr_hwaddr.sa_data, 6);
      }
    }
    out.push_back(itf);
  }
  return 0;
}

} // namespace

namespace vesk_internal {

int pick_machid(const std::vector<Interface>& list, int* machid) {
  machid[0] = machid[1] = 0;
  int found = 0;
  for (const Interface& itf : list) {
    if (!itf.ipv4 || !itf.has_hwaddr || all_zero(itf.hwaddr))
      continue;
    ++found;
    set_machid(itf.hwaddr, machid);
    if (itf.name == "eth0")
      break;
  }
  return found;
}

} // namespace vesk_internal

int vesk_get_machid(int* machid) {
  machid[0] = machid[1] = 0;
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    err_set_sys_error("open lan dev");
    return -1;
  }
  auto close_sock = scope_exit([sock] { close(sock); });
  std::vector<vesk_internal::Interface> list;
  if (list_interfaces(sock, list) != 0)
    return -1;
  if (vesk_internal::pick_machid(list, machid) == 0) {
    err_set_error("No LAN interfaces with nonzero hardware address found");
    return -1;
  }
  return 0;
}
