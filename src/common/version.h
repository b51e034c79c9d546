#pragma once

// The version of the agent and its tools, set by the build.

#include <string_view>

namespace bf {

#ifndef BF_VERSION
#error "BF_VERSION is set by the build (CMakeLists.txt)"
#endif
inline constexpr std::string_view kVersion = BF_VERSION;

}  // namespace bf
