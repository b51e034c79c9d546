#include "probe/kernel_probes.h"

#include <bpf/bpf.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/format.h"
#include "log/log.h"
#include "probe/call_sites.h"
#include "probe/ssl_probes.skel.h"
#include "probe/ssl_record.h"

namespace bf::probe {

namespace {

// libbpf's own messages go to the debug log: the one line that matters is ours.
int libbpfPrint(enum libbpf_print_level level, const char* fmt, va_list args) {
  if (level == LIBBPF_DEBUG || !log::detail::enabled(log::DEBUG)) return 0;
  char buf[512];
  const int n = std::vsnprintf(buf, sizeof(buf), fmt, args);
  std::string text(buf, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof(buf) - 1) : 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  log::Debugf("libbpf: %s", text);
  return 0;
}

std::string errnoText(int err) { return std::strerror(err < 0 ? -err : err); }

}  // namespace

struct KernelProbes::Impl {
  ssl_probes* skel = nullptr;
  ring_buffer* ring = nullptr;
  std::vector<bpf_link*> links;
  OnRecord onRecord;
  // The secret slots, mapped from the kernel's array.
  bf_probe_secret* secrets = nullptr;
  std::size_t secretsBytes = 0;

  ~Impl() {
    if (secrets) {
      OPENSSL_cleanse(secrets, secretsBytes);
      ::munmap(secrets, secretsBytes);
    }
    if (ring) ring_buffer__free(ring);
    for (auto* l : links) bpf_link__destroy(l);
    if (skel) ssl_probes__destroy(skel);
  }
};

KernelProbes::~KernelProbes() = default;

Result<std::unique_ptr<KernelProbes>> KernelProbes::Load(std::uint32_t ringBytes, std::uint32_t copyLimit,
                                                         std::uint32_t secretSlots, OnRecord onRecord) {
  libbpf_set_print(libbpfPrint);
  std::unique_ptr<KernelProbes> k(new KernelProbes());
  k->impl_ = std::make_unique<Impl>();
  Impl& m = *k->impl_;
  m.onRecord = std::move(onRecord);
  m.skel = ssl_probes__open();
  if (!m.skel) return Error("opening the eBPF programs failed: " + errnoText(errno));
  m.skel->rodata->copy_limit = std::min<std::uint32_t>(copyLimit, BF_PROBE_COPY_MAX);
  m.skel->rodata->secret_slots = std::clamp<std::uint32_t>(secretSlots, 1, BF_PROBE_SECRET_SLOTS);
  if (int err = bpf_map__set_max_entries(m.skel->maps.records, ringBytes); err != 0) {
    return Error("ring buffer size: " + errnoText(err));
  }
  if (int err = ssl_probes__load(m.skel); err != 0) {
    return Error("loading the eBPF programs failed: " + errnoText(err));
  }
  for (bpf_program* prog : {m.skel->progs.server_fork, m.skel->progs.server_exit}) {
    bpf_link* l = bpf_program__attach(prog);
    if (!l) return Error(bf::format("attaching %s failed: %s", bpf_program__name(prog), errnoText(errno)));
    m.links.push_back(l);
  }
  // The secret slots: mapped so that each can be wiped in place.
  const int secretsFd = bpf_map__fd(m.skel->maps.secrets);
  m.secretsBytes = (sizeof(bf_probe_secret) * BF_PROBE_SECRET_SLOTS + 4095) & ~std::size_t{4095};
  void* mapped = ::mmap(nullptr, m.secretsBytes, PROT_READ | PROT_WRITE, MAP_SHARED, secretsFd, 0);
  if (mapped == MAP_FAILED) return Error("mapping the secret slots failed: " + errnoText(errno));
  m.secrets = static_cast<bf_probe_secret*>(mapped);
  m.ring = ring_buffer__new(
      bpf_map__fd(m.skel->maps.records),
      [](void* ctx, void* data, std::size_t size) {
        static_cast<Impl*>(ctx)->onRecord(data, size);
        return 0;
      },
      &m, nullptr);
  if (!m.ring) return Error("opening the ring buffer failed: " + errnoText(errno));
  return k;
}

Status KernelProbes::attachLibrary(const std::string& path) {
  Impl& m = *impl_;
  struct Probe {
    bpf_program* prog;
    const char* func;
    bool ret;
  };
  const Probe probes[] = {
      {m.skel->progs.ssl_read_entry, "SSL_read", false},
      {m.skel->progs.ssl_read_return, "SSL_read", true},
      {m.skel->progs.ssl_read_ex_entry, "SSL_read_ex", false},
      {m.skel->progs.ssl_read_ex_return, "SSL_read_ex", true},
      {m.skel->progs.ssl_write_entry, "SSL_write", false},
      {m.skel->progs.ssl_write_return, "SSL_write", true},
      {m.skel->progs.ssl_write_ex_entry, "SSL_write_ex", false},
      {m.skel->progs.ssl_write_ex_return, "SSL_write_ex", true},
  };
  // One probe pair on each internal function the exported ones share, at an
  // instruction the kernel emulates (one trap per call instead of two);
  // the exported functions themselves when that layout is not recognised.
  const auto sites = FindInternalSites(path);
  if (sites) {
    log::Debugf("tls-probe: probing the internal read and write functions of %s (at 0x%x and 0x%x)", path,
               sites->read, sites->write);
  } else {
    log::Debugf("tls-probe: probing the exported functions of %s: %s", path, sites.error().text());
  }
  struct Site {
    bpf_program* prog;
    const char* func;  // null: at `offset`
    std::uint64_t offset;
    bool ret;
  };
  std::vector<Site> chosen;
  if (sites) {
    // The internal functions take (ssl, buf, num, size_t *moved) like the _ex forms.
    chosen = {{m.skel->progs.ssl_read_ex_entry, nullptr, sites->read, false},
              {m.skel->progs.ssl_read_ex_return, nullptr, sites->read, true},
              {m.skel->progs.ssl_write_ex_entry, nullptr, sites->write, false},
              {m.skel->progs.ssl_write_ex_return, nullptr, sites->write, true}};
  } else {
    for (const auto& p : probes) chosen.push_back({p.prog, p.func, 0, p.ret});
  }
  std::vector<bpf_link*> made;
  for (const auto& p : chosen) {
    LIBBPF_OPTS(bpf_uprobe_opts, opts, .retprobe = p.ret, .func_name = p.func);
    bpf_link* l = bpf_program__attach_uprobe_opts(p.prog, -1, path.c_str(), p.offset, &opts);
    if (!l) {
      const int err = errno;
      for (auto* x : made) bpf_link__destroy(x);
      return Error(bf::format("attaching to %s in %s failed: %s", p.func ? p.func : "an internal function", path,
                              errnoText(err)));
    }
    made.push_back(l);
  }
  m.links.insert(m.links.end(), made.begin(), made.end());
  return {};
}

Status KernelProbes::attachSecretLog(const std::string& path, std::uint64_t offset) {
  LIBBPF_OPTS(bpf_uprobe_opts, opts, .retprobe = false);
  bpf_link* l = bpf_program__attach_uprobe_opts(impl_->skel->progs.secret_log_entry, -1, path.c_str(), offset, &opts);
  if (!l) return Error(bf::format("attaching to the secret logging of %s failed: %s", path, errnoText(errno)));
  impl_->links.push_back(l);
  return {};
}

void KernelProbes::watch(pid_t tgid, bool secrets) {
  const std::uint8_t how = secrets ? BF_WATCH_SECRETS : BF_WATCH_CALLS;
  const std::uint32_t key = static_cast<std::uint32_t>(tgid);
  (void)bpf_map_update_elem(bpf_map__fd(impl_->skel->maps.server_tgids), &key, &how, BPF_ANY);
}

void KernelProbes::takeSecrets(const std::function<void(const bf_probe_secret&)>& take) {
  bf_probe_secret copy;
  for (std::size_t i = 0; i < BF_PROBE_SECRET_SLOTS; ++i) {
    bf_probe_secret& slot = impl_->secrets[i];
    // Full (2): the kernel wrote it all before marking it so.
    if (__atomic_load_n(&slot.state, __ATOMIC_ACQUIRE) != 2) continue;
    std::memcpy(&copy, &slot, sizeof(copy));
    OPENSSL_cleanse(slot.secret, sizeof(slot.secret));
    OPENSSL_cleanse(slot.client_random, sizeof(slot.client_random));
    __atomic_store_n(&slot.state, 0u, __ATOMIC_RELEASE);
    copy.label[sizeof(copy.label) - 1] = '\0';
    if (copy.secret_len > sizeof(copy.secret)) copy.secret_len = 0;
    take(copy);
    OPENSSL_cleanse(&copy, sizeof(copy));
  }
}

std::uint64_t KernelProbes::lostSecrets() const {
  return __atomic_load_n(&impl_->skel->bss->lost_secrets_total, __ATOMIC_RELAXED);
}

Result<int> KernelProbes::poll(int timeoutMs) {
  int n = ring_buffer__poll(impl_->ring, timeoutMs);
  if (n == -EINTR) n = 0;
  if (n < 0) return Error("reading the ring buffer failed: " + errnoText(n));
  // Records sent without a wake-up.
  const int more = ring_buffer__consume(impl_->ring);
  if (more < 0) return Error("reading the ring buffer failed: " + errnoText(more));
  return n + more;
}

std::uint64_t KernelProbes::lostRecords() const {
  return __atomic_load_n(&impl_->skel->bss->lost_records_total, __ATOMIC_RELAXED);
}

}  // namespace bf::probe
