#pragma once

// Per-connection mirror of the server's prepared statements and portals, and the
// deferred text that rebuilds an executed statement with its bound values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/localrc.h"
#include "digest/digest.h"
#include "pgsql/queryevent.h"
#include "tcp/lru.h"

namespace bf::pgsql {

/// NumParams values.
inline constexpr std::uint32_t kParamsUnknown = 0xFFFE;
inline constexpr std::uint32_t kParamsNoRender = 0xFFFF;
/// Most format codes and values per Bind that are kept for rendering.
inline constexpr std::uint32_t kMaxRenderParams = 32;

/// One piece of a statement text cut at its placeholders: `len` bytes from
/// `start`, followed by the value of parameter `param` (0 for none).
struct PrepStmtSubst {
  std::uint32_t start = 0;
  std::uint32_t len = 0;
  std::uint16_t param = 0;
};
// Rebuilders copy cuts as bytes.
static_assert(std::is_trivially_copyable_v<PrepStmtSubst>);

/// A prepared statement. Used by its connection's decoding task only.
struct PrepStmtInfo {
  // Provided, so that MakeLocalRc does not zero the record first.
  PrepStmtInfo() {}

  std::uint64_t QueryId = 0;
  /// Parameter count known from the statement's first renderable Bind;
  /// kParamsUnknown / kParamsNoRender.
  std::uint32_t NumParams = kParamsUnknown;
  bool DigestTrunc = false;
  std::string Name;
  std::string Verb;
  std::string Digest;
  std::string Text;
  std::vector<std::int32_t> ObjIDs;
  std::vector<digest::Tag> Tags;
  /// The text cut at its placeholders, made at the first Bind that keeps
  /// values for rendering; an empty list marks the statement as not
  /// renderable.
  std::optional<std::vector<PrepStmtSubst>> SplitText;
  /// Named portals bound to this statement.
  std::unordered_set<std::string> portals;
  /// The unnamed portal is bound to this statement.
  bool unnamedPortal = false;
};

/// A reference to a statement: statements belong to their connection's
/// decoder, so their count needs no atomic operations.
using PrepStmtRef = LocalRc<PrepStmtInfo>;

/// A portal: a statement with bound values.
struct PrepStmtPortal {
  PrepStmtRef prepStmt;
  /// The executed statement's text can be rebuilt from the values below.
  bool renderable = false;
  /// The Bind data from the parameter value count on.
  std::string values;
  /// One format code per byte (0 text, 1 binary); one code applies to all.
  std::string fmtCodes;
  std::uint16_t cntParamValues = 0;
  bool suspended = false;
  /// The Bind was cut by a gap of the capture: its values are lost and the
  /// statement's text is reported with its placeholders.
  bool valuesLost = false;
};

/// The deferred text of one execution of a portal. It carries its own copy of
/// the statement text, parameter types, values and format codes, so that
/// rendering it, on whichever thread first asks for the event's text, reads
/// nothing the decoder still uses.
class PrepStmtRebuilder final : public DeferredText {
public:
  /// The rebuilder of one execution of `portal`, its data in the same
  /// allocation.
  static std::unique_ptr<PrepStmtRebuilder> Make(const PrepStmtInfo& stmt, const PrepStmtPortal& portal);

  std::string render() override;

  /// Frees the allocation Make made, data included: its block goes back to
  /// the rebuilders' free blocks (bounded), so that executing prepared
  /// statements allocates nothing in the steady state.
  static void operator delete(void* p);

private:
  PrepStmtRebuilder(const PrepStmtInfo& stmt, const PrepStmtPortal& portal);

  // The data follows the object: the statement's cut at its placeholders,
  // its text, then the values, format codes and parameter type OIDs (four
  // bytes each, in this machine's order).
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  std::size_t dataSize() const;

  std::uint64_t queryId_;
  std::uint32_t textLen_;
  std::uint32_t valuesLen_;
  std::uint16_t cntCodes_;
  std::uint16_t cntOids_;
  std::uint32_t cntPieces_;
  std::uint16_t cntParamValues_;
};

/// Statements and portals of one connection, bounded by max-prep-stmts.
class PrepStmtBox {
public:
  /// The statement, or null; a hit counts as a use.
  PrepStmtRef getStmt(const std::string& name);
  /// The portal, or null; a hit counts as a use of its statement.
  PrepStmtPortal* getPortal(const std::string& name);
  /// Adds (or replaces) a statement; `stmt->Name` must equal `name`.
  void addStmt(const std::string& name, PrepStmtRef stmt);
  /// Removes a statement and its portals.
  void deleteStmt(const std::string& name);
  /// Binds a copy of `portal` to a stored statement (replacing a portal of
  /// that name, whose storage it reuses).
  void addPortal(const std::string& name, const PrepStmtPortal& portal);
  /// Removes a portal.
  void deletePortal(const std::string& name);
  /// Forgets every statement and portal (DEALLOCATE ALL, connection cleared).
  void dropAll();

  std::size_t statementCount() const { return statements_.size() + (unnamedStmt_ ? 1 : 0); }
  std::size_t portalCount() const { return portals_.size() + (hasUnnamedPortal_ ? 1 : 0); }
  bool hasStatement(const std::string& name) const {
    return name.empty() ? unnamedStmt_.has_value() : statements_.count(name) != 0;
  }
  bool hasPortal(const std::string& name) const {
    return name.empty() ? hasUnnamedPortal_ : portals_.count(name) != 0;
  }

private:
  struct Wrapped {
    PrepStmtRef info;
    std::uint64_t clock = 0;
  };
  void use(const std::string& name, Wrapped& w);
  Wrapped* findStmt(const std::string& name);
  PrepStmtPortal* findPortal(const std::string& name);
  void erasePortal(const std::string& name);
  void dropUnnamedPortal();
  static void bind(PrepStmtInfo& stmt, const std::string& portal);
  static void unbind(PrepStmtInfo& stmt, const std::string& portal);

  // The unnamed statement and portal, replaced at nearly every statement by
  // extended-protocol clients, live outside the maps: no hashing and no node
  // to allocate for them. They count and age like the named ones. The
  // unnamed portal's strings outlive it, for the next Bind to copy into.
  std::optional<Wrapped> unnamedStmt_;
  PrepStmtPortal unnamedPortal_;
  bool hasUnnamedPortal_ = false;
  std::unordered_map<std::string, Wrapped> statements_;
  std::unordered_map<std::string, PrepStmtPortal> portals_;
  std::unique_ptr<tcp::StringLru> lru_;
  std::uint64_t clock_ = 0;
  // The statement used last (always one in the box, or null). Using it again
  // changes no order, so the lookup that would refresh it is skipped.
  const PrepStmtInfo* mru_ = nullptr;
};

/// Cuts `text` at its placeholders $1..$n (n = cntParams). Returns an empty list
/// when the text cannot be rendered safely.
std::vector<PrepStmtSubst> splitAtPlaceholders(std::string_view text, std::uint32_t cntParams);

}  // namespace bf::pgsql
