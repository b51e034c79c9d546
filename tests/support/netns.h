#pragma once

// NetNamespace: a network namespace a test makes for itself (with veth pairs
// inside it), removed with everything in it when the test ends.

#include <string>
#include <vector>

namespace bf::testing {

class NetNamespace {
public:
  /// Makes the namespace `name`; when that is not possible (not root,
  /// namespaces not allowed here) unavailableReason() says why.
  explicit NetNamespace(std::string name);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  /// Empty once the namespace exists.
  const std::string& unavailableReason() const { return reason_; }
  const std::string& name() const { return name_; }

  /// Runs `ip -n NAME ARGS` inside the namespace; its output when it fails.
  std::string ip(const std::string& args) const;
  /// Adds the veth pair `a`-`b` with an address (CIDR) on each and brings
  /// both up; an error text when that fails.
  std::string addVethPair(const std::string& a, const std::string& addrA, const std::string& b,
                          const std::string& addrB) const;
  /// `argv` run inside the namespace.
  std::vector<std::string> command(std::vector<std::string> argv) const;

private:
  std::string name_;
  std::string reason_;
  bool made_ = false;
};

}  // namespace bf::testing
