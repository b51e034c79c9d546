# Writes a C++ source holding a PEM certificate bundle as one string.
# Usage: cmake -DINPUT=bundle.crt -DOUTPUT=file.cc -P embed_roots.cmake
file(READ "${INPUT}" pem)
string(FIND "${pem}" ")pem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} cannot be embedded: it holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time: the built-in certificate roots.\n"
  "#include <cstddef>\n\nnamespace bf::api::net::detail {\n\n"
  "extern const char kBuiltinRootsPem[];\nextern const std::size_t kBuiltinRootsPemSize;\n"
  "const char kBuiltinRootsPem[] = R\"pem(${pem})pem\";\n"
  "const std::size_t kBuiltinRootsPemSize = sizeof(kBuiltinRootsPem) - 1;\n\n"
  "}  // namespace bf::api::net::detail\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
