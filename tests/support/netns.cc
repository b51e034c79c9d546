#include "support/netns.h"

#include <unistd.h>

#include "support/pg_server.h"

namespace bf::testing {

NetNamespace::NetNamespace(std::string name) : name_(std::move(name)) {
  if (::geteuid() != 0) {
    reason_ = "making a network namespace needs root";
    return;
  }
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) {
    reason_ = "no ip command (iproute2)";
    return;
  }
  const CommandResult r = runCommand("ip netns add '" + name_ + "' 2>&1");
  if (r.status != 0) {
    reason_ = "network namespaces are not allowed here: ip netns add: " + r.out;
    return;
  }
  made_ = true;
}

NetNamespace::~NetNamespace() {
  if (made_) (void)runCommand("ip netns del '" + name_ + "' 2>&1");
}

std::string NetNamespace::ip(const std::string& args) const {
  const CommandResult r = runCommand("ip -n '" + name_ + "' " + args + " 2>&1");
  return r.status == 0 ? "" : "ip " + args + ": " + (r.out.empty() ? "failed" : r.out);
}

std::string NetNamespace::addVethPair(const std::string& a, const std::string& addrA, const std::string& b,
                                      const std::string& addrB) const {
  for (const std::string& args : {"link add " + a + " type veth peer name " + b, "addr add " + addrA + " dev " + a,
                                  "addr add " + addrB + " dev " + b, "link set " + a + " up", "link set " + b + " up",
                                  std::string("link set lo up")}) {
    if (std::string err = ip(args); !err.empty()) return err;
  }
  return "";
}

std::vector<std::string> NetNamespace::command(std::vector<std::string> argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace bf::testing
