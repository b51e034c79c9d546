// Start-up cost of the capture filter: builds the filter for N binds at a
// VLAN level and compiles it as a sniffer's set-up does, then prints the time
// taken and the process's peak memory. "exact" forces the exact filter.
//
//   filter_startup BINDS VLAN_LEVEL [exact]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pcap/pcap.h>

#include "tcp/capture_filter.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BINDS VLAN_LEVEL [exact]\n", argv[0]);
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const int vlan = std::atoi(argv[2]);
  const bool forceExact = argc > 3 && std::strcmp(argv[3], "exact") == 0;
  std::vector<bf::tcp::TcpAddr> binds;
  for (int i = 0; i < n; ++i) {
    bf::tcp::TcpAddr a;
    a.IP.size = 4;
    a.IP.bytes = {10, static_cast<uint8_t>(1 + i / 62500), static_cast<uint8_t>(i / 250 % 250),
                  static_cast<uint8_t>(i % 250 + 1)};
    a.Port = 5432;
    binds.push_back(a);
  }
  const auto start = std::chrono::steady_clock::now();
  bf::tcp::CaptureFilter f;
  if (forceExact) {
    f = {bf::tcp::buildCaptureFilter(binds, 0, vlan, 0, DLT_EN10MB, "bench"), true};
  } else {
    f = bf::tcp::planCaptureFilter(binds, 0, vlan, 0, DLT_EN10MB, "bench");
  }
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  bpf_program prog{};
  const int r = pcap_compile(dead, &prog, f.text.c_str(), 1, PCAP_NETMASK_UNKNOWN);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("binds=%d vlan=%d filter=%s compiled=%s instructions=%u time=%.3fs maxrss=%ldMB\n", n, vlan,
              f.exact ? "exact" : "coarse", r == 0 ? "yes" : pcap_geterr(dead), prog.bf_len, secs, ru.ru_maxrss / 1024);
  pcap_freecode(&prog);
  pcap_close(dead);
  return r == 0 ? 0 : 1;
}
