/*
 * Builds and removes network namespaces by running the ip command through the shell. Setup steps
 * go through the private ip(), which turns a non-zero exit into an Error holding the command's
 * output, and they stop at the first failure. create() must come before the veth and address
 * calls, since those address the namespace by name. The exec helpers only build a prefix or
 * argument list that starts a command inside it.
 */
#include "support/netns.h"

#include <unistd.h>

namespace bf::testing {

namespace {

// Looks at fixed paths rather than PATH; an empty result is what unavailableReason reports as a
// missing command.
std::string findIp() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

}  // namespace

std::string NetNamespace::unavailableReason() {
  if (::geteuid() != 0) return "network namespaces need root";
  const std::string ipCmd = findIp();
  // The process id in the probe name keeps test processes running at the same time from colliding.
  if (ipCmd.empty()) return "the ip command (iproute2) is not installed";
  // Try the two things the tests need: a namespace and a veth pair in it.
  const std::string probe = "bfprobe" + std::to_string(::getpid());
  auto r = runCommand(ipCmd + " netns add " + probe + " 2>&1");
  if (r.status != 0) return "network namespaces are not allowed here: " + r.out;
  auto v = runCommand(ipCmd + " -n " + probe + " link add bfpa type veth peer name bfpb 2>&1");
  // The probe is deleted before v is checked, so a refused veth pair leaves no namespace behind; a
  // pair that was made goes with it.
  runCommand(ipCmd + " netns del " + probe + " 2>&1");
  if (v.status != 0) return "veth pairs are not allowed here: " + v.out;
  return "";
}

NetNamespace::NetNamespace(std::string name) : name_(std::move(name)) {}

NetNamespace::~NetNamespace() {
  // Deleting the namespace removes the devices inside it; processes still
  // running in it keep it alive until they end, but its name goes now.
  if (created_) (void)ip("netns del " + name_);
}

Status NetNamespace::ip(const std::string& args) const {
  auto r = runCommand(findIp() + " " + args + " 2>&1");
  if (r.status != 0) return Error("ip " + args + ": " + r.out);
  return Status();
}

Status NetNamespace::create() {
  (void)runCommand(findIp() + " netns del " + name_ + " >/dev/null 2>&1");
  if (auto st = ip("netns add " + name_); !st) return st;
  // Set before the loopback step, so the destructor still removes the namespace if bringing lo up
  // fails.
  created_ = true;
  return ip("-n " + name_ + " link set lo up");
}

Status NetNamespace::addVethPair(const std::string& a, const std::string& aCidr, const std::string& b,
                                 const std::string& bCidr) {
  if (auto st = ip("-n " + name_ + " link add " + a + " type veth peer name " + b); !st) return st;
  for (const auto& [dev, cidr] : {std::pair{a, aCidr}, std::pair{b, bCidr}}) {
    if (!cidr.empty()) {
      if (auto st = addAddress(dev, cidr); !st) return st;
    }
    if (auto st = ip("-n " + name_ + " link set " + dev + " up"); !st) return st;
  }
  return Status();
}

Status NetNamespace::addVethPairTo(const std::string& a, const std::string& aCidr, const NetNamespace& peer,
                                   const std::string& b, const std::string& bCidr) {
  // The second end is created directly in the peer's namespace, so peer.create() must have
  // succeeded first. From then on b is configured through peer, because it is not visible under
  // name_.
  if (auto st = ip("-n " + name_ + " link add " + a + " type veth peer name " + b + " netns " + peer.name()); !st)
    return st;
  if (!aCidr.empty()) {
    if (auto st = addAddress(a, aCidr); !st) return st;
  }
  if (auto st = ip("-n " + name_ + " link set " + a + " up"); !st) return st;
  if (!bCidr.empty()) {
    if (auto st = peer.addAddress(b, bCidr); !st) return st;
  }
  return peer.ip("-n " + peer.name() + " link set " + b + " up");
}

Status NetNamespace::addAddress(const std::string& device, const std::string& cidr) const {
  return ip("-n " + name_ + " addr add " + cidr + " dev " + device);
}

Status NetNamespace::deleteDevice(const std::string& device) {
  return ip("-n " + name_ + " link del " + device);
}

CommandResult NetNamespace::run(const std::string& command) const {
  return runCommand(execPrefix() + command);
}

std::string NetNamespace::execPrefix() const {
  return findIp() + " netns exec " + name_ + " ";
}

std::vector<std::string> NetNamespace::execArgv() const {
  return {findIp(), "netns", "exec", name_};
}

}  // namespace bf::testing
