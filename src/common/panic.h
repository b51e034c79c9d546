#pragma once

// Panic: the one exception type, for programming faults with fixed texts.

#include <stdexcept>
#include <string>

namespace bf {

/// A programming fault with a fixed text. Panics are contained only at task
/// boundaries and at the sniffer's boundary; everything else returns errors.
class Panic : public std::runtime_error {
public:
  explicit Panic(const std::string& text) : std::runtime_error(text) {}
};

[[noreturn]] inline void panic(const std::string& text) {
  throw Panic(text);
}

}  // namespace bf
