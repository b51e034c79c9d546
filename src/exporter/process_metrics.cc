#include "exporter/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bf::exporter {

namespace {

// The boot time, seconds since 1970 ("btime" of /proc/stat).
std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double t = 0;
      if (in >> t) return t;
      return std::nullopt;
    }
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

std::uint64_t countOpenFds() {
  std::uint64_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    if (n > 0) --n;  // the listing's own descriptor
  }
  return n;
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name in parentheses may hold spaces: fields follow the last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  // Fields from the state (3rd) on: utime is the 14th, stime the 15th,
  // starttime the 22nd, vsize the 23rd, rss the 24th.
  std::string f;
  std::uint64_t utime = 0, stime = 0, start = 0, vsize = 0;
  std::int64_t rss = 0;
  for (int i = 3; i <= 24 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
    if (i == 22) start = std::stoull(f);
    if (i == 23) vsize = std::stoull(f);
    if (i == 24) rss = std::stoll(f);
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const long page = ::sysconf(_SC_PAGESIZE);
  ProcessStats p;
  p.cpuSeconds = static_cast<double>(utime + stime) / ticks;
  p.virtualBytes = vsize;
  p.residentBytes = rss > 0 ? static_cast<std::uint64_t>(rss) * static_cast<std::uint64_t>(page) : 0;
  p.openFds = countOpenFds();
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) p.maxFds = rl.rlim_cur == RLIM_INFINITY ? 0 : rl.rlim_cur;
  if (auto boot = bootTime()) p.startTimeSeconds = *boot + static_cast<double>(start) / ticks;
  return p;
}

}  // namespace bf::exporter
