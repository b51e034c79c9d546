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

  // The section `name`: where it is and its bytes.
  Result<FunctionCode> section(const char* name) {
    std::size_t strndx = 0;
    if (elf_getshdrstrndx(elf_, &strndx) != 0) return Error("no section names");
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf_, scn)) != nullptr) {
      GElf_Shdr sh;
      if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_PROGBITS) continue;
      const char* n = elf_strptr(elf_, strndx, sh.sh_name);
      if (!n || std::strcmp(n, name) != 0) continue;
      Elf_Data* d = elf_getdata(scn, nullptr);
      if (!d || !d->d_buf || d->d_size != sh.sh_size) break;
      return FunctionCode{sh.sh_addr, sh.sh_offset, {static_cast<const std::uint8_t*>(d->d_buf), d->d_size}};
    }
    return Error(bf::format("no %s section", name));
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

namespace {

// What a register holds while the secret wrapper's code is followed.
struct Value {
  enum Kind { Unknown, Arg, ArgPlus, Imm } kind = Unknown;
  std::uint64_t n = 0;  // the argument's number, or the immediate
  bool operator==(const Value& o) const { return kind == o.kind && n == o.n; }
};

constexpr int kRdi = 7, kRsi = 6, kRdx = 2, kRcx = 1, kR8 = 8, kR9 = 9, kRsp = 4;

// The labels of the secrets the record layer needs.
constexpr const char* kTls12Label = "CLIENT_RANDOM";
constexpr const char* kTls13Labels[] = {"CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"};
// How far after a label's load the call to the wrapper is looked for: right
// after it for TLS 1.2; the TLS 1.3 key schedule picks a label, then logs.
constexpr std::size_t kTls12Window = 40;
constexpr std::size_t kTls13Window = 1024;

// Addresses of the NUL-terminated string `text` in `rodata`.
std::vector<std::uint64_t> stringAddresses(const FunctionCode& rodata, const char* text) {
  std::vector<std::uint64_t> out;
  const std::size_t n = std::strlen(text) + 1;
  for (std::size_t i = 0; i + n <= rodata.bytes.size(); ++i) {
    if (std::memcmp(rodata.bytes.data() + i, text, n) == 0) out.push_back(rodata.addr + i);
  }
  return out;
}

// A load of one of `targets` by `lea disp32(%rip),%reg`.
struct LabelLoad {
  std::uint64_t at = 0;   // address of the instruction's end
  std::size_t pos = 0;    // its end in the text
  int reg = 0;
};

std::vector<LabelLoad> labelLoads(const FunctionCode& text, const std::vector<std::uint64_t>& targets) {
  std::vector<LabelLoad> out;
  const auto& b = text.bytes;
  for (std::size_t i = 0; i + 7 <= b.size(); ++i) {
    if ((b[i] != 0x48 && b[i] != 0x4c) || b[i + 1] != 0x8d || (b[i + 2] & 0xc7) != 0x05) continue;
    const std::uint64_t end = text.addr + i + 7;
    const std::uint64_t target = end + static_cast<std::int64_t>(rel32(b.data() + i + 3));
    for (const std::uint64_t t : targets) {
      if (t == target) out.push_back({end, i + 7, ((b[i + 2] >> 3) & 7) | (b[i] == 0x4c ? 8 : 0)});
    }
  }
  return out;
}

// Targets of the 5-byte calls starting within `window` bytes after `pos`.
std::vector<std::uint64_t> callsAfter(const FunctionCode& text, std::size_t pos, std::size_t window) {
  std::vector<std::uint64_t> out;
  const auto& b = text.bytes;
  for (std::size_t i = pos; i + 5 <= b.size() && i < pos + window; ++i) {
    if (b[i] == 0xe8) out.push_back(text.addr + i + 5 + static_cast<std::int64_t>(rel32(b.data() + i + 1)));
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> SecretLogTarget(const FunctionCode& logSecret) {
  // The System V argument registers, in order.
  constexpr int kArgs[] = {kRdi, kRsi, kRdx, kRcx};
  Value reg[16];
  for (std::uint64_t a = 0; a < 4; ++a) reg[kArgs[a]] = {Value::Arg, a};
  std::span<const std::uint8_t> b = logSecret.bytes;
  std::uint64_t at = logSecret.addr;
  auto advance = [&](std::size_t n) {
    b = b.subspan(n);
    at += n;
  };
  if (startsWith(b, kEndbr64)) advance(4);
  for (int steps = 0; steps < 16 && !b.empty(); ++steps) {
    const std::uint8_t op = b[0];
    const bool rex = (op & 0xf0) == 0x40;
    const std::uint8_t rx = rex ? op : 0;
    std::span<const std::uint8_t> i = rex ? b.subspan(1) : b;
    if (i.empty()) return std::nullopt;
    const int rR = rx & 4 ? 8 : 0, rB = rx & 1 ? 8 : 0;
    if ((i[0] == 0xe9 || i[0] == 0xe8) && !rex && i.size() >= 5) {
      const std::uint64_t target = at + 5 + static_cast<std::int64_t>(rel32(i.data() + 1));
      const Value ssl{Value::Arg, 0};
      const bool ok = reg[kRdi] == Value{Value::Arg, 1} && reg[kRsi] == ssl && reg[kRdx].kind == Value::ArgPlus &&
                      reg[kRdx].n == 0 && reg[kRcx] == Value{Value::Imm, 32} && reg[kR8] == Value{Value::Arg, 2} &&
                      reg[kR9] == Value{Value::Arg, 3};
      return ok ? std::optional<std::uint64_t>(target) : std::nullopt;
    }
    if (i.size() >= 2 && (rx & 8) && (i[0] == 0x89 || i[0] == 0x8b) && (i[1] >> 6) == 3) {
      // mov %reg,%rm or mov %rm,%reg, 64-bit
      const int regf = ((i[1] >> 3) & 7) + rR, rm = (i[1] & 7) + rB;
      if (i[0] == 0x89) reg[rm] = reg[regf]; else reg[regf] = reg[rm];
      if (regf == kRsp || rm == kRsp) return std::nullopt;
      advance((rex ? 1 : 0) + 2);
      continue;
    }
    if (i.size() >= 3 && (rx & 8) && i[0] == 0x8d && ((i[1] >> 6) == 1 || (i[1] >> 6) == 2) && (i[1] & 7) != 4) {
      // lea disp(%rm),%reg
      const int regf = ((i[1] >> 3) & 7) + rR, rm = (i[1] & 7) + rB;
      const bool d8 = (i[1] >> 6) == 1;
      if (!d8 && i.size() < 6) return std::nullopt;
      const Value base = reg[rm];
      reg[regf] = base.kind == Value::Arg ? Value{Value::ArgPlus, base.n} : Value{};
      if (regf == kRsp) return std::nullopt;
      advance((rex ? 1 : 0) + (d8 ? 3 : 6));
      continue;
    }
    if (i.size() >= 5 && i[0] >= 0xb8 && i[0] <= 0xbf && !(rx & 8)) {
      // mov $imm32,%r32 (zero-extended)
      const int r = (i[0] - 0xb8) + rB;
      reg[r] = {Value::Imm, static_cast<std::uint32_t>(rel32(i.data() + 1))};
      if (r == kRsp) return std::nullopt;
      advance((rex ? 1 : 0) + 5);
      continue;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Result<std::uint64_t> FindSecretLogSite(const std::string& path) {
  Library lib;
  if (auto st = lib.open(path); !st) return st.error();
  auto rodata = lib.section(".rodata");
  if (!rodata) return rodata.error();
  auto text = lib.section(".text");
  if (!text) return text.error();
  // The wrapper: called right after CLIENT_RANDOM is loaded as its label.
  std::optional<std::uint64_t> wrapper, target;
  for (const LabelLoad& l : labelLoads(*text, stringAddresses(*rodata, kTls12Label))) {
    if (l.reg != kRsi) continue;
    for (const std::uint64_t callee : callsAfter(*text, l.pos, kTls12Window)) {
      auto code = lib.at(callee);
      if (!code) continue;
      const auto t = SecretLogTarget(*code);
      if (!t) continue;
      if (wrapper && (*wrapper != callee || *target != *t)) return Error("the TLS 1.2 secret goes to two functions");
      wrapper = callee;
      target = t;
    }
  }
  if (!wrapper) return Error("no function takes the TLS 1.2 secret as (label, ssl, client random, 32, secret, len)");
  // The TLS 1.3 traffic secrets must go through the same wrapper.
  for (const char* label : kTls13Labels) {
    bool found = false;
    for (const LabelLoad& l : labelLoads(*text, stringAddresses(*rodata, label))) {
      for (const std::uint64_t callee : callsAfter(*text, l.pos, kTls13Window)) found = found || callee == *wrapper;
    }
    if (!found) return Error(bf::format("the %s secret does not go to the function that takes the others", label));
  }
  auto code = lib.at(*target);
  if (!code) return code.error();
  // At an instruction the kernel emulates when there is one; a secret is
  // logged a few times per handshake, so a single step costs little anyway.
  std::uint32_t skip = startsWith(code->bytes, kEndbr64) ? 4 : 0;
  if (const auto e = EmulatedEntry(code->bytes)) skip = *e;
  return code->offset + skip;
}

}  // namespace bf::probe
