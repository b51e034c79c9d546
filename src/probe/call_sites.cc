#include "probe/call_sites.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "common/format.h"

namespace bf::probe {

namespace {

constexpr std::uint8_t kEndbr64[] = {0xf3, 0x0f, 0x1e, 0xfa};
// How far into SSL_read/SSL_write the call is looked for.
constexpr std::size_t kPlainWindow = 64;
// Bytes read of each function.
constexpr std::size_t kCodeBytes = 96;

bool startsWith(std::span<const std::uint8_t> b, std::span<const std::uint8_t> p) {
  return b.size() >= p.size() && std::memcmp(b.data(), p.data(), p.size()) == 0;
}

std::int32_t rel32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// The library's functions by name, with their code, read once.
class Library {
public:
  ~Library() {
    if (elf_) elf_end(elf_);
    if (fd_ >= 0) ::close(fd_);
  }

  Status open(const std::string& path) {
    if (elf_version(EV_CURRENT) == EV_NONE) return Error("libelf: " + std::string(elf_errmsg(-1)));
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return Error(bf::format("%s: %s", path, std::strerror(errno)));
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    if (!elf_ || elf_kind(elf_) != ELF_K_ELF) return Error(path + ": not an ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(elf_, &eh) || eh.e_machine != EM_X86_64) return Error(path + ": not an x86-64 library");
    return {};
  }

  // The code of the exported function `name`.
  Result<FunctionCode> function(const char* name) {
    if (symbols_.empty()) readSymbols();
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return Error(bf::format("no %s", name));
    return at(it->second);
  }

  // The code at address `addr`.
  Result<FunctionCode> at(std::uint64_t addr) {
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf_, scn)) != nullptr) {
      GElf_Shdr sh;
      if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_PROGBITS || !(sh.sh_flags & SHF_EXECINSTR)) continue;
      if (addr < sh.sh_addr || addr >= sh.sh_addr + sh.sh_size) continue;
      Elf_Data* d = elf_getdata(scn, nullptr);
      if (!d || !d->d_buf || d->d_size != sh.sh_size) break;
      const std::uint64_t in = addr - sh.sh_addr;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCodeBytes, sh.sh_size - in));
      FunctionCode c;
      c.addr = addr;
      c.offset = sh.sh_offset + in;
      c.bytes = {static_cast<const std::uint8_t*>(d->d_buf) + in, n};
      return c;
    }
    return Error(bf::format("no code at 0x%x", addr));
  }

private:
  void readSymbols() {
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf_, scn)) != nullptr) {
      GElf_Shdr sh;
      if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_DYNSYM || sh.sh_entsize == 0) continue;
      Elf_Data* d = elf_getdata(scn, nullptr);
      if (!d) continue;
      const std::size_t count = sh.sh_size / sh.sh_entsize;
      for (std::size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(d, static_cast<int>(i), &sym)) continue;
        if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_value == 0) continue;
        const char* n = elf_strptr(elf_, sh.sh_link, sym.st_name);
        if (n) symbols_.emplace(n, sym.st_value);
      }
    }
  }

  int fd_ = -1;
  Elf* elf_ = nullptr;
  std::map<std::string, std::uint64_t> symbols_;
};

}  // namespace

std::optional<std::uint64_t> SharedCallee(const FunctionCode& ex, const FunctionCode& plain) {
  std::span<const std::uint8_t> b = ex.bytes;
  std::uint64_t at = ex.addr;
  if (startsWith(b, kEndbr64)) {
    b = b.subspan(4);
    at += 4;
  }
  // sub $imm8,%rsp (stack alignment for the call)
  if (b.size() >= 4 && b[0] == 0x48 && b[1] == 0x83 && b[2] == 0xec) {
    b = b.subspan(4);
    at += 4;
  }
  if (b.size() < 5 || b[0] != 0xe8) return std::nullopt;
  const std::uint64_t callee = at + 5 + static_cast<std::int64_t>(rel32(b.data() + 1));
  // SSL_read must reach the same function by a direct call of its own: a
  // 5-byte call whose displacement lands there, within its first bytes.
  const std::size_t window = std::min(plain.bytes.size(), kPlainWindow);
  for (std::size_t i = 0; i + 5 <= window; ++i) {
    if (plain.bytes[i] != 0xe8) continue;
    if (plain.addr + i + 5 + static_cast<std::int64_t>(rel32(plain.bytes.data() + i + 1)) == callee) return callee;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> EmulatedEntry(std::span<const std::uint8_t> bytes) {
  std::uint32_t skip = 0;
  if (startsWith(bytes, kEndbr64)) {
    skip = 4;
    bytes = bytes.subspan(4);
  }
  if (!bytes.empty() && bytes[0] >= 0x50 && bytes[0] <= 0x57) return skip;  // push %rax..%rdi
  if (bytes.size() >= 2 && bytes[0] == 0x41 && bytes[1] >= 0x50 && bytes[1] <= 0x57) return skip;  // push %r8..%r15
  return std::nullopt;
}

Result<InternalSites> FindInternalSites(const std::string& path) {
  Library lib;
  if (auto st = lib.open(path); !st) return st.error();
  InternalSites out;
  for (const auto& [plainName, exName, site] :
       {std::tuple{"SSL_read", "SSL_read_ex", &out.read}, std::tuple{"SSL_write", "SSL_write_ex", &out.write}}) {
    auto plain = lib.function(plainName);
    if (!plain) return plain.error();
    auto ex = lib.function(exName);
    if (!ex) return ex.error();
    const auto callee = SharedCallee(*ex, *plain);
    if (!callee) return Error(bf::format("%s and %s share no internal function", plainName, exName));
    auto code = lib.at(*callee);
    if (!code) return code.error();
    const auto skip = EmulatedEntry(code->bytes);
    if (!skip) return Error(bf::format("the function %s calls does not open with a push", plainName));
    *site = code->offset + *skip;
  }
  return out;
}

}  // namespace bf::probe
