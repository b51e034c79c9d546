#pragma once

// node-pg for the live tests: installed from the npm registry once per
// directory, under a lock, so that test processes running at once neither
// install it twice nor load a copy another one is still writing.

#include <string>

#include "support/pg_server.h"

namespace bf::testing {

/// Installs pg@`version` into `dir`, where later runs find it. Empty when it
/// is there, otherwise why not.
inline std::string InstallNodePg(const std::string& dir, const std::string& version) {
  if (runCommand("command -v node >/dev/null && command -v npm >/dev/null").status != 0)
    return "node or npm is not installed";
  const auto r = runCommand("mkdir -p '" + dir + "' && cd '" + dir +
                            "' && flock .install.lock sh -c 'test -f node_modules/pg/lib/index.js || "
                            "timeout 300 npm install --no-audit --no-fund --loglevel=error pg@" +
                            version + "' 2>&1");
  return r.status == 0 ? std::string() : "npm install pg@" + version + " failed: " + r.out;
}

}  // namespace bf::testing
