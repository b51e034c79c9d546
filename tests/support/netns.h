#pragma once

// NetNamespace: a network namespace made for one test, with veth pairs and
// addresses inside it only, always removed at the end.

#include <string>
#include <vector>

#include "common/result.h"
#include "support/pg_server.h"

namespace bf::testing {

/// A network namespace of its own for a test: created by `create`, removed
/// (with every device inside it) on destruction. Addresses live inside the
/// namespace only, so nothing the test does reaches the host's network.
///
///   NetNamespace ns("bfwatch1");
///   if (auto why = NetNamespace::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
///   ASSERT_TRUE(ns.create());
///   ASSERT_TRUE(ns.addVethPair("veth0", "10.200.0.1/24", "veth1", "10.200.0.2/24"));
///   ns.run("ping -c1 10.200.0.2");
class NetNamespace {
public:
  /// Empty when namespaces and veth pairs can be made here; otherwise why
  /// not (not root, no `ip` command, namespaces not allowed), for GTEST_SKIP.
  static std::string unavailableReason();

  /// `name` must be unique on the machine while the test runs (give the
  /// test a LOCK on it).
  explicit NetNamespace(std::string name);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  /// Creates the namespace (removing a stale one of the same name first) and
  /// brings its loopback device up (127.0.0.1/8).
  Status create();
  /// Creates a veth pair with both ends inside the namespace, gives each end
  /// its address (CIDR form; empty: none) and brings both up.
  Status addVethPair(const std::string& a, const std::string& aCidr, const std::string& b,
                     const std::string& bCidr);
  /// The same with the second end `b` in the namespace `peer`.
  Status addVethPairTo(const std::string& a, const std::string& aCidr, const NetNamespace& peer,
                       const std::string& b, const std::string& bCidr);
  /// Adds an address (CIDR form) to a device of the namespace.
  Status addAddress(const std::string& device, const std::string& cidr) const;
  /// Deletes a device of the namespace (a veth end takes its peer with it).
  Status deleteDevice(const std::string& device);

  /// Runs a command inside the namespace (through the shell: a pipeline needs "sh -c").
  CommandResult run(const std::string& command) const;
  /// The prefix that runs a command inside the namespace: "ip netns exec NAME ".
  std::string execPrefix() const;
  /// The same as an argument list, for runProcess.
  std::vector<std::string> execArgv() const;

  const std::string& name() const { return name_; }

private:
  Status ip(const std::string& args) const;

  std::string name_;
  bool created_ = false;
};

}  // namespace bf::testing
