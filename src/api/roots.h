// The built-in certificate roots: a public CA bundle compiled into the agent.
#pragma once

#include <string>

#include "common/result.h"

namespace bf::api::net {

/// The built-in PEM bundle, checked once on first use: every block must be a
/// certificate that parses, and there must be at least one. A bundle that
/// does not parse gives the error "invalid PEM".
const Result<std::string>& BuiltinRoots();

/// Replaces the bundle (tests); the next BuiltinRoots checks it again.
void SetBuiltinRootsForTest(std::string pem);
/// Back to the compiled-in bundle.
void ResetBuiltinRootsForTest();

}  // namespace bf::api::net
