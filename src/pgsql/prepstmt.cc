#include "pgsql/prepstmt.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <span>

#include "common/big_endian.h"
#include "common/panic.h"
#include "log/log.h"

namespace bf::pgsql {

namespace {

// Neither reader checks bounds; render makes sure that enough bytes are left before each call.
std::uint32_t rd32(std::string_view b, std::size_t pos) {
  return be::Load32(b.data() + pos);
}

std::uint16_t rd16(std::string_view b, std::size_t pos) {
  return be::Load16(b.data() + pos);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Room for n elements: inside the object when there are at most N, on the
// heap otherwise.
template <typename T, std::size_t N>
class SmallBuffer {
public:
  // Elements inside the object start unset for plain types such as render's Value, so they must be
  // written before they are read.
  explicit SmallBuffer(std::size_t n) {
    if (n > N) {
      more_.resize(n);
      data_ = more_.data();
    }
  }
  // data_ may point into the object itself, so a copied pointer would refer to the source's
  // storage.
  SmallBuffer(const SmallBuffer&) = delete;
  SmallBuffer& operator=(const SmallBuffer&) = delete;

  T* data() { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }

private:
  T inline_[N];
  std::vector<T> more_;
  T* data_ = inline_;
};

}  // namespace

// For "a = $1 and b = $2" with 2 parameters the pieces are {0,4,1}, {6,9,2} and {17,0,0}. A tail
// piece is added even when it is empty, so a successful cut has at least one piece and an empty
// list can only mean refusal.
std::vector<PrepStmtSubst> splitAtPlaceholders(std::string_view text, std::uint32_t cntParams) {
  std::vector<PrepStmtSubst> out;
  std::size_t pieceStart = 0;
  std::size_t i = 0;
  std::size_t lastPlaceholderEnd = std::string_view::npos;
  while (i < text.size()) {
    if (text[i] != '$') {
      ++i;
      continue;
    }
    // "$$" (dollar quoting) and "$1$" cannot be told apart from text: give up.
    if ((i > 0 && text[i - 1] == '$') || i == lastPlaceholderEnd) return {};
    std::size_t j = i + 1;
    // Refuses a "$" at the end or before a non-digit, and numbers that start with zero, such as
    // "$0" or "$01".
    if (j >= text.size() || !isDigit(text[j]) || text[j] == '0') return {};
    std::uint32_t n = 0;
    while (j < text.size() && isDigit(text[j])) {
      n = n * 10 + static_cast<std::uint32_t>(text[j] - '0');
      // Tested after each digit, so n can't overflow on a long run of digits: with 2 parameters,
      // "$12" passes at 1 and is refused at 12.
      if (n > cntParams) return {};
      ++j;
    }
    out.push_back(PrepStmtSubst{static_cast<std::uint32_t>(pieceStart), static_cast<std::uint32_t>(i - pieceStart),
                                static_cast<std::uint16_t>(n)});
    pieceStart = j;
    lastPlaceholderEnd = j;
    i = j;
  }
  out.push_back(
      PrepStmtSubst{static_cast<std::uint32_t>(pieceStart), static_cast<std::uint32_t>(text.size() - pieceStart), 0});
  return out;
}

// Make is called for renderable portals, whose codes and values number at most kMaxRenderParams,
// so the 16-bit counts fit. Types beyond the value count are dropped: 3 types with 2 values keep
// 2.
PrepStmtRebuilder::PrepStmtRebuilder(const PrepStmtInfo& stmt, const PrepStmtPortal& portal)
    : queryId_(stmt.QueryId),
      textLen_(static_cast<std::uint32_t>(stmt.Text.size())),
      valuesLen_(static_cast<std::uint32_t>(portal.values.size())),
      cntCodes_(static_cast<std::uint16_t>(portal.fmtCodes.size())),
      cntOids_(static_cast<std::uint16_t>(std::min<std::size_t>(stmt.ObjIDs.size(), portal.cntParamValues))),
      cntPieces_(stmt.SplitText ? static_cast<std::uint32_t>(stmt.SplitText->size()) : 0),
      cntParamValues_(portal.cntParamValues) {}

// Must add up exactly the parts that Make copies; a part added there has to be counted here too.
std::size_t PrepStmtRebuilder::dataSize() const {
  return std::size_t{cntPieces_} * sizeof(PrepStmtSubst) + textLen_ + valuesLen_ + cntCodes_ +
         std::size_t{cntOids_} * sizeof(std::int32_t);
}

namespace {

// The storage of rebuilders: blocks in a few sizes, kept on free lists when
// let go (on whichever thread renders or drops the event), up to a bound of
// bytes per size. Each block starts with a prefix naming its size class, so
// that the rebuilder after it is suitably aligned and can be freed knowing
// only its address.
class RebuilderBlocks {
public:
  static RebuilderBlocks& Process() {
    // Never destroyed: events may be let go until the process ends.
    static auto* blocks = new RebuilderBlocks;
    return *blocks;
  }

  void* take(std::size_t bytes) {
    const std::size_t total = bytes + kPrefix;
    std::uint8_t cls = kUnpooled;
    std::size_t size = kSmallest;
    for (std::uint8_t c = 0; c < kClasses; ++c, size <<= 1)
      if (total <= size) {
        cls = c;
        break;
      }
    void* raw = nullptr;
    if (cls != kUnpooled) {
      if (std::vector<void*>* local = threadBlocks(cls)) {
        if (local->empty()) {
          std::lock_guard lock(mu_);
          const std::size_t n = std::min(free_[cls].size(), kBatch);
          local->insert(local->end(), free_[cls].end() - static_cast<std::ptrdiff_t>(n), free_[cls].end());
          free_[cls].resize(free_[cls].size() - n);
        }
        if (local->empty()) makeBlocks(cls, size, *local);
        raw = local->back();
        local->pop_back();
      } else {
        std::lock_guard lock(mu_);
        if (!free_[cls].empty()) {
          raw = free_[cls].back();
          free_[cls].pop_back();
        } else {
          ++made_[cls];
        }
      }
    }
    if (raw == nullptr) raw = ::operator new(cls == kUnpooled ? total : size);
    *static_cast<std::uint8_t*>(raw) = cls;
    return static_cast<char*>(raw) + kPrefix;
  }

  void give(void* p) {
    char* raw = static_cast<char*>(p) - kPrefix;
    const std::uint8_t cls = static_cast<std::uint8_t>(*raw);
    if (cls == kUnpooled) {
      ::operator delete(raw);
      return;
    }
    if (std::vector<void*>* local = threadBlocks(cls)) {
      local->push_back(raw);
      if (local->size() >= 2 * kBatch) giveBack(cls, *local, kBatch);
      return;
    }
    std::vector<void*> one{raw};
    giveBack(cls, one, 1);
  }

  // Moves the last `n` blocks of `from` to the free list of class `cls`
  // (freeing those beyond its bound) under one lock.
  void giveBack(std::uint8_t cls, std::vector<void*>& from, std::size_t n) {
    const auto first = from.end() - static_cast<std::ptrdiff_t>(n);
    {
      std::lock_guard lock(mu_);
      for (auto it = first; it != from.end(); ++it)
        if (free_[cls].size() < kKeptBytes / (kSmallest << cls)) {
          free_[cls].push_back(*it);
          *it = nullptr;
        } else {
          --made_[cls];
        }
    }
    for (auto it = first; it != from.end(); ++it) ::operator delete(*it);
    from.erase(first, from.end());
  }

private:
  // Makes new blocks of class `cls` into this thread's empty list: a group
  // of them, half as many as are alive, so that more rebuilders in flight
  // than ever before, which a steady load reaches only now and then, costs
  // one round of allocations rather than a few at each new high.
  void makeBlocks(std::uint8_t cls, std::size_t size, std::vector<void*>& local) {
    const std::size_t limit = kKeptBytes / size;
    std::size_t n = 1;
    {
      std::lock_guard lock(mu_);
      n = std::max(kBatch, made_[cls] / 2);
      n = std::max<std::size_t>(std::min(n, made_[cls] < limit ? limit - made_[cls] : 1), 1);
      made_[cls] += n;
    }
    std::vector<void*> made;
    try {
      made.reserve(n);
      while (made.size() < n) made.push_back(::operator new(size));
    } catch (...) {
      for (void* b : made) ::operator delete(b);
      std::lock_guard lock(mu_);
      made_[cls] -= n;
      throw;
    }
    // The thread's list takes what it holds without growing, the free list the rest.
    const std::size_t toLocal = std::min(n, 2 * kBatch - 1);
    local.insert(local.end(), made.end() - static_cast<std::ptrdiff_t>(toLocal), made.end());
    made.resize(n - toLocal);
    if (!made.empty()) {
      std::lock_guard lock(mu_);
      free_[cls].insert(free_[cls].end(), made.begin(), made.end());
    }
  }

  static constexpr std::size_t kPrefix = alignof(std::max_align_t);
  static constexpr std::size_t kSmallest = 256;
  static constexpr std::uint8_t kClasses = 6;  // 256 B to 8 KiB
  static constexpr std::uint8_t kUnpooled = 0xFF;
  static constexpr std::size_t kKeptBytes = 1u << 20;  // per size class
  static_assert(alignof(PrepStmtRebuilder) <= kPrefix);

  static constexpr std::size_t kBatch = 32;  // blocks moved to or from a thread at once

  // Blocks held by one thread, taken from and given to the free lists a
  // batch at a time, so the lock is not taken for every rebuilder.
  struct ThreadBlocks {
    ThreadBlocks() {
      for (auto& v : free) v.reserve(2 * kBatch);
      state = State::Alive;
    }
    ~ThreadBlocks() {
      state = State::Gone;
      for (std::uint8_t c = 0; c < kClasses; ++c) Process().giveBack(c, free[c], free[c].size());
    }
    std::vector<void*> free[kClasses];
  };
  // Not made yet, in use, or destroyed as the thread ends (blocks let go
  // after that go straight to the free lists).
  enum class State : unsigned char { None, Alive, Gone };
  static inline thread_local State state = State::None;

  static std::vector<void*>* threadBlocks(std::uint8_t cls) {
    if (state == State::Gone) return nullptr;
    thread_local ThreadBlocks blocks;
    return &blocks.free[cls];
  }

  std::mutex mu_;
  std::vector<void*> free_[kClasses];
  std::size_t made_[kClasses] = {};  // pooled blocks alive, in use or free
};

}  // namespace

void PrepStmtRebuilder::operator delete(void* p) {
  RebuilderBlocks::Process().give(p);
}

std::unique_ptr<PrepStmtRebuilder> PrepStmtRebuilder::Make(const PrepStmtInfo& stmt, const PrepStmtPortal& portal) {
  // The cut comes first in the data, which starts at a multiple of this
  // object's alignment.
  static_assert(alignof(PrepStmtRebuilder) >= alignof(PrepStmtSubst));
  // The sizes are worked out once, in a header made first; the header is
  // then copied in front of its data.
  const PrepStmtRebuilder head(stmt, portal);
  void* mem = RebuilderBlocks::Process().take(sizeof(PrepStmtRebuilder) + head.dataSize());
  auto* r = ::new (mem) PrepStmtRebuilder(head);
  char* p = reinterpret_cast<char*>(r + 1);
  const std::size_t pieceBytes = std::size_t{r->cntPieces_} * sizeof(PrepStmtSubst);
  if (pieceBytes > 0) std::memcpy(p, stmt.SplitText->data(), pieceBytes);
  p += pieceBytes;
  std::memcpy(p, stmt.Text.data(), stmt.Text.size());
  p += stmt.Text.size();
  std::memcpy(p, portal.values.data(), portal.values.size());
  p += portal.values.size();
  std::memcpy(p, portal.fmtCodes.data(), portal.fmtCodes.size());
  p += portal.fmtCodes.size();
  if (r->cntOids_ > 0) std::memcpy(p, stmt.ObjIDs.data(), std::size_t{r->cntOids_} * sizeof(std::int32_t));
  return std::unique_ptr<PrepStmtRebuilder>(r);
}

// Runs in three steps: find and check each value in the Bind data, see whether the placeholders
// are in plain order, then join pieces and values. It returns an empty string if the data does not
// add up.
std::string PrepStmtRebuilder::render() {
  const char* const base = data() + std::size_t{cntPieces_} * sizeof(PrepStmtSubst);
  const std::string_view text(base, textLen_);
  const std::string_view b(base + textLen_, valuesLen_);
  const std::string_view codes(base + textLen_ + valuesLen_, cntCodes_);
  const char* const oids = base + textLen_ + valuesLen_ + cntCodes_;

  // Where each bound value lies in the Bind data; a negative length is NULL.
  struct Value {
    std::size_t pos;
    std::int32_t len;
  };
  SmallBuffer<Value, 16> values(cntParamValues_);

  std::size_t pos = 2;  // the value count itself
  std::size_t valueBytes = 0;
  for (std::uint16_t i = 0; i < cntParamValues_; ++i) {
    if (b.size() < pos + 4) return {};
    const auto len = static_cast<std::int32_t>(rd32(b, pos));
    pos += 4;
    // -1 is NULL and any lower length is refused. The test before guarantees that pos is within b,
    // so the subtraction can't wrap.
    if (len < -1 || (len >= 0 && static_cast<std::size_t>(len) > b.size() - pos)) return {};
    values[i] = Value{pos, len};
    // NULL and empty values have no bytes to skip. They stay distinct through the stored length,
    // -1 or 0.
    if (len > 0) {
      pos += static_cast<std::size_t>(len);
      valueBytes += static_cast<std::size_t>(len);
    }
  }
  // The result format codes must fill the rest exactly. Two one-byte values end at 2 + 5 + 5 = 12,
  // so with a result count of 0 the data is 14 bytes long.
  if (b.size() < pos + 2) return {};
  const std::uint16_t cntResultFmt = rd16(b, pos);
  if (b.size() - pos - 2 != static_cast<std::size_t>(cntResultFmt) * 2) return {};

  // The statement's cut, made by the decoder with the same value count.
  if (cntPieces_ == 0) return {};
  // Copied in by Make as bytes into its block of storage, right after
  // this object and so aligned for them.
  const std::span<const PrepStmtSubst> pieces(std::launder(reinterpret_cast<const PrepStmtSubst*>(data())), cntPieces_);
  bool inOrder = true;
  std::uint16_t next = 1;
  for (const auto& piece : pieces) {
    if (piece.param == 0) continue;
    if (piece.param != next) {
      inOrder = false;
      break;
    }
    ++next;
  }
  // Catches parameters the text never uses: for $1 and $2 next ends at 3, which fits 2 values but
  // not 3.
  inOrder = inOrder && next == cntParamValues_ + 1;

  auto appendValue = [&](std::string& out, std::uint16_t i) {
    const Value v = values[i];
    if (v.len < 0) {
      out += "NULL";
      return;
    }
    // Without any codes every value is text; a single code applies to all.
    bool binary = false;
    if (codes.size() == 1)
      binary = codes[0] == 1;
    else if (i < codes.size())
      binary = codes[i] == 1;
    // 0 means that the type was not specified, which is also the case for values beyond the
    // declared types.
    std::int32_t oid = 0;
    // The OIDs follow data of arbitrary length and may be unaligned, so they are copied out rather
    // than read in place.
    if (i < cntOids_) std::memcpy(&oid, oids + std::size_t{i} * sizeof(oid), sizeof(oid));
    appendParam(out, b.substr(v.pos, static_cast<std::size_t>(v.len)), binary, oid, queryId_);
  };

  std::string out;
  // Only a size hint, with a few bytes per value for NULL or quoting; the string grows if
  // formatting needs more.
  out.reserve(text.size() + valueBytes + 4 * cntParamValues_ + 16);
  if (inOrder) {
    // The usual case: $1, $2, ... each once and in order, so values are
    // formatted straight into the text.
    for (const auto& piece : pieces) {
      out.append(text.substr(piece.start, piece.len));
      if (piece.param != 0) appendValue(out, piece.param - 1);
    }
    return out;
  }
  // Otherwise every value is formatted once, in the order of the Bind message
  // (a decoding problem is reported for the first value that has it), then placed.
  std::vector<std::string> formatted(cntParamValues_);
  // "$1 or $1" formats the value once and places it twice, and a value the text never uses is
  // formatted too. The index below is in range because the cut refused numbers above the value
  // count.
  for (std::uint16_t i = 0; i < cntParamValues_; ++i) appendValue(formatted[i], i);
  for (const auto& piece : pieces) {
    out.append(text.substr(piece.start, piece.len));
    if (piece.param != 0) out += formatted[piece.param - 1];
  }
  return out;
}

// ---------------------------------------------------------------------------

void PrepStmtBox::use(const std::string& name, Wrapped& w) {
  // Before the LRU list exists a use is recorded as a new clock value, afterwards as a refresh in
  // the list.
  if (w.info.get() == mru_) return;
  if (lru_)
    lru_->Refresh(name);
  else
    w.clock = ++clock_;
  mru_ = w.info.get();
}

// Looks up without counting a use. The pointer holds until that entry is removed; adding other
// statements does not move it.
PrepStmtBox::Wrapped* PrepStmtBox::findStmt(const std::string& name) {
  if (name.empty()) return unnamedStmt_ ? &*unnamedStmt_ : nullptr;
  auto it = statements_.find(name);
  return it == statements_.end() ? nullptr : &it->second;
}

PrepStmtPortal* PrepStmtBox::findPortal(const std::string& name) {
  if (name.empty()) return hasUnnamedPortal_ ? &unnamedPortal_ : nullptr;
  auto it = portals_.find(name);
  return it == portals_.end() ? nullptr : &it->second;
}

void PrepStmtBox::erasePortal(const std::string& name) {
  if (name.empty())
    dropUnnamedPortal();
  else
    portals_.erase(name);
}

void PrepStmtBox::dropUnnamedPortal() {
  hasUnnamedPortal_ = false;
  unnamedPortal_.prepStmt = nullptr;  // the statement may go; the strings stay
}

// Returns a reference of its own, so the caller's record survives even if the box drops the
// statement.
PrepStmtRef PrepStmtBox::getStmt(const std::string& name) {
  Wrapped* w = findStmt(name);
  if (!w) return nullptr;
  use(name, *w);
  return w->info;
}

PrepStmtPortal* PrepStmtBox::getPortal(const std::string& name) {
  PrepStmtPortal* portal = findPortal(name);
  if (!portal) return nullptr;
  if (portal->prepStmt && portal->prepStmt.get() != mru_) {
    const std::string& stmtName = portal->prepStmt->Name;
    // The name alone is not enough: it must still stand for the very record the portal was bound
    // to.
    if (Wrapped* st = findStmt(stmtName); st && st->info == portal->prepStmt) use(stmtName, *st);
  }
  return portal;
}

void PrepStmtBox::addStmt(const std::string& name, PrepStmtRef stmt) {
  if (stmt->Name != name) panic("addStmt: statement name mismatch");
  if (!lru_) ++clock_;
  // The old statement goes first, with its portals and its LRU entry. It may be the same record as
  // the new one, and deleteStmt may clear mru_, so mru_ is set only after this.
  if (findStmt(name)) deleteStmt(name);
  // The newest statement is the most recently used.
  mru_ = stmt.get();
  if (name.empty())
    unnamedStmt_.emplace(Wrapped{std::move(stmt), clock_});
  else
    statements_.emplace(name, Wrapped{std::move(stmt), clock_});
  if (lru_) {
    auto [evicted, status] = lru_->Push(name);
    // The list has already dropped that name, so the statement must leave the box too or the two
    // would disagree.
    if (status == tcp::PushEvicted) deleteStmt(evicted);
    return;
  }
  // The limit is read at each add until the list exists; after that the list keeps the limit it
  // was built with until dropAll.
  const std::uint32_t limit = MaxPrepStmts();
  if (statementCount() >= limit) {
    static const std::string kUnnamed;
    std::vector<std::pair<std::uint64_t, const std::string*>> order;
    order.reserve(statementCount());
    for (auto& [n, w] : statements_) order.emplace_back(w.clock, &n);
    if (unnamedStmt_) order.emplace_back(unnamedStmt_->clock, &kUnnamed);
    // Lowest clock first, so the least recently used is pushed first: clocks 5 and 3 go in as 3,
    // then 5. If the limit has dropped below the count, the oldest are the ones evicted.
    std::sort(order.begin(), order.end());
    lru_ = std::make_unique<tcp::StringLru>(limit);
    // Names are collected first, because order points at the map's keys and deleteStmt destroys
    // those.
    std::vector<std::string> evictedNames;
    for (auto& [clock, n] : order) {
      auto [evicted, status] = lru_->Push(*n);
      if (status == tcp::PushEvicted) evictedNames.push_back(std::move(evicted));
    }
    for (auto& n : evictedNames) deleteStmt(n);
  }
}

void PrepStmtBox::deleteStmt(const std::string& name) {
  Wrapped* w = findStmt(name);
  if (!w) return;
  auto info = std::move(w->info);
  if (info.get() == mru_) mru_ = nullptr;
  if (name.empty())
    unnamedStmt_.reset();
  else
    statements_.erase(name);
  if (lru_) lru_->Evict(name);
  for (const auto& p : info->portals) portals_.erase(p);
  info->portals.clear();
  if (info->unnamedPortal) {
    dropUnnamedPortal();
    info->unnamedPortal = false;
  }
}

void PrepStmtBox::addPortal(const std::string& name, const PrepStmtPortal& portal) {
  if (statementCount() == 0 || !portal.prepStmt) {
    log::Warnf("addPortal(%q) but %d prep stmts psp=%v tmp=%v", name, static_cast<int>(statementCount()),
               portal.prepStmt != nullptr, portal.renderable);
    return;
  }
  if (portal.prepStmt.get() != mru_) {
    const std::string& stmtName = portal.prepStmt->Name;
    Wrapped* st = findStmt(stmtName);
    if (!st || st->info != portal.prepStmt) {
      log::Warnf("addPortal(%q) but %d prep stmts psp=%v tmp=%v no ps", name, static_cast<int>(statementCount()), true,
                 portal.renderable);
      return;
    }
    use(stmtName, *st);
  }
  // Rebinding a name (the unnamed portal, at every execution) reuses its entry.
  if (PrepStmtPortal* existing = findPortal(name)) {
    if (existing->prepStmt != portal.prepStmt) {
      if (existing->prepStmt) unbind(*existing->prepStmt, name);
      bind(*portal.prepStmt, name);
    }
    // Copied into the entry's own strings, whose storage is kept.
    *existing = portal;
    return;
  }
  bind(*portal.prepStmt, name);
  if (name.empty()) {
    unnamedPortal_ = portal;  // into the strings the last unnamed portal left
    hasUnnamedPortal_ = true;
  } else {
    portals_.emplace(name, portal);
  }
}

void PrepStmtBox::bind(PrepStmtInfo& stmt, const std::string& portal) {
  if (portal.empty())
    stmt.unnamedPortal = true;
  else
    stmt.portals.insert(portal);
}

void PrepStmtBox::unbind(PrepStmtInfo& stmt, const std::string& portal) {
  if (portal.empty())
    stmt.unnamedPortal = false;
  else
    stmt.portals.erase(portal);
}

void PrepStmtBox::deletePortal(const std::string& name) {
  PrepStmtPortal* portal = findPortal(name);
  if (!portal) return;
  // Must come before the erase, which destroys the portal and its reference to the statement.
  if (portal->prepStmt) unbind(*portal->prepStmt, name);
  erasePortal(name);
}

void PrepStmtBox::dropAll() {
  for (auto& [n, w] : statements_) {
    w.info->portals.clear();
    w.info->unnamedPortal = false;
  }
  if (unnamedStmt_) {
    unnamedStmt_->info->portals.clear();
    unnamedStmt_->info->unnamedPortal = false;
  }
  unnamedStmt_.reset();
  dropUnnamedPortal();
  statements_.clear();
  portals_.clear();
  lru_.reset();
  mru_ = nullptr;
}

}  // namespace bf::pgsql
