// Digest throughput on a realistic statement mix, side by side with
// libpg_query's fingerprint on the same statements. Reports bytes/s,
// statements/s and heap allocations per statement (operator new is counted).

#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "digest/digest.h"
#include "digest/ident.h"
#include "support/alloc_counter.h"

#ifdef BF_HAVE_PG_QUERY
#include <pg_query.h>
#endif

namespace {}  // namespace

namespace {

using bf::digest::DigestResult;

// Generates SQL texts and times several ways of digesting them, with libpg_query's fingerprint
// beside them when it is compiled in. The generators feed mix, which builds 1000 statements per
// kind from a fixed seed and caches them, so all benchmarks of a kind work on the same texts. Each
// benchmark reads the allocation counter around its loop and hands the difference to the report
// overload that sets the rates. Registration happens at run time, so main has to call registerAll
// before it runs the benchmarks.
std::string num(std::mt19937& rng, int max) {
  return std::to_string(rng() % max);
}

// Short OLTP statements in the style of pgbench and a web application.
std::string oltp(std::mt19937& rng) {
  // Draws 0 to 4 pick the cases, and the remaining value, 5, falls to the default, so about one
  // statement in six is a bare BEGIN.
  switch (rng() % 6) {
    case 0:
      return "UPDATE pgbench_accounts SET abalance = abalance + " + num(rng, 5000) +
             " WHERE aid = " + num(rng, 100000) + ";";
    case 1:
      return "SELECT abalance FROM pgbench_accounts WHERE aid = " + num(rng, 100000) + ";";
    case 2:
      return "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (" + num(rng, 10) + ", 1, " +
             num(rng, 100000) + ", " + num(rng, 5000) + ", CURRENT_TIMESTAMP);";
    case 3:
      return "/* app=shop controller=cart */ SELECT id, user_id, sku, qty, price FROM cart_items WHERE user_id = " +
             num(rng, 99999) + " AND status IN ('open', 'held') ORDER BY created_at DESC LIMIT 20";
    case 4:
      return "UPDATE sessions SET last_seen = '2026-12-14 05:" + num(rng, 60) +
             ":00', hits = hits + 1 WHERE token = '" + num(rng, 1 << 30) + "abcdef'";
    default:
      return "BEGIN";
  }
}

// Reporting queries of 2 to 10 KB: wide column lists, joins, CASE
// expressions, long conditions and IN lists.
std::string report(std::mt19937& rng) {
  // The target lies between 2048 and 10239 bytes. Columns fill the first half and the IN list
  // grows to within 100 bytes of the target, leaving room for the closing clauses. A target of
  // 4000 gives columns up to about 2000 bytes and list items up to about 3900.
  size_t target = 2048 + rng() % 8192;
  std::string s = "SELECT ";
  int col = 0;
  while (s.size() < target / 2) {
    s += "sum(CASE WHEN o.region_id = " + num(rng, 50) + " THEN o.amount_" + num(rng, 9) + " ELSE 0 END) AS r" +
         std::to_string(col++) + ",\n       ";
  }
  // Each generated column ends in a comma, so this last column is needed to close the list.
  s += "count(*) AS n\n  FROM orders o\n  JOIN customers c ON c.id = o.customer_id\n  LEFT JOIN regions r ON r.id = "
       "o.region_id\n WHERE o.created_at >= '2026-01-01' AND o.status <> 'void' AND o.channel IN (";
  while (s.size() < target - 100) s += "'ch" + num(rng, 1000) + "', ";
  s += "'web')\n GROUP BY c.segment, r.name\n ORDER BY 1 DESC LIMIT 100";
  return s;
}

// Bulk statements longer than the maximum digest length.
std::string bulk(std::mt19937& rng) {
  // Between 16384 and 81919 bytes. The loop may overshoot by part of a row, and the fixed last row
  // closes the list after the trailing comma.
  size_t target = 16384 + rng() % 65536;
  std::string s = "INSERT INTO events (id, kind, payload) VALUES ";
  while (s.size() < target)
    s += "(" + num(rng, 1 << 30) + ", 'k" + num(rng, 9) + "', '{\"a\": " + num(rng, 999) + "}'), ";
  s += "(0, 'x', '{}')";
  return s;
}

// bytes counts whole texts while scanned caps each one. With a limit of 2048, a statement of 20000
// bytes adds 20000 to the first and 2111 to the second.
struct Mix {
  std::vector<std::string> statements;
  size_t bytes = 0;
  size_t scanned = 0;  // bytes the digest may look at: at most L + 63 per statement
};

// 1000 statements: 85% OLTP, 12% reporting, 3% bulk.
const Mix& mix(const std::string& kind) {
  // Callers keep references into this map while later kinds are added. std::map never moves its
  // elements on insertion, so those references stay valid; a container that relocates its elements
  // would break them.
  static std::map<std::string, Mix> cache;
  auto it = cache.find(kind);
  if (it != cache.end()) return it->second;
  // Seeded afresh for each kind, so the texts do not depend on which kinds were built earlier.
  std::mt19937 rng(1234);
  Mix m;
  for (int i = 0; i < 1000; ++i) {
    // In the mix, 0 to 84 gives OLTP, 85 to 96 reporting and 97 to 99 bulk. The number is drawn
    // for the other kinds too, where it has no effect on the choice.
    int pick = rng() % 100;
    std::string s;
    if (kind == "oltp" || (kind == "mix" && pick < 85)) {
      s = oltp(rng);
    } else if (kind == "report" || (kind == "mix" && pick < 97)) {
      s = report(rng);
    } else {
      s = bulk(rng);
    }
    m.bytes += s.size();
    m.scanned += std::min<size_t>(s.size(), bf::digest::MaxDigestLength() + 63);
    // Moves the text away, so both sizes above must be read first.
    m.statements.push_back(std::move(s));
  }
  return cache.emplace(kind, std::move(m)).first->second;
}

// Shares its name with the query generator and is told apart by its arguments. One iteration is a
// pass over all statements, so totals are iterations times the per-pass sums: 3 iterations of 1000
// statements with 6000 allocations give 2 per statement.
void report(benchmark::State& state, const Mix& m, uint64_t allocs) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.statements.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
  state.counters["scanned_bytes_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * m.scanned), benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
  state.counters["allocs_per_stmt"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * m.statements.size());
}

void BM_Digest(benchmark::State& state, const std::string& kind) {
  const Mix& m = mix(kind);
  DigestResult r;
  for (const auto& s : m.statements) bf::digest::pgsql::CustomDigestInto(s, 0, r);  // warm the result
  // Read after the warming pass, so what r allocates on first meeting the longer statements is not
  // charged to the loop.
  uint64_t before = bf::bench::AllocationCount();
  for (auto _ : state) {
    for (const auto& s : m.statements) {
      bf::digest::pgsql::CustomDigestInto(s, 0, r);
      benchmark::DoNotOptimize(r.queryId);
    }
  }
  report(state, m, bf::bench::AllocationCount() - before);
}

// The one-shot form the decoder uses today: a fresh result per statement.
void BM_DigestFreshResult(benchmark::State& state, const std::string& kind) {
  const Mix& m = mix(kind);
  uint64_t before = bf::bench::AllocationCount();
  for (auto _ : state) {
    for (const auto& s : m.statements) {
      auto r = bf::digest::pgsql::CustomDigest(s, 0);
      benchmark::DoNotOptimize(r.queryId);
    }
  }
  report(state, m, bf::bench::AllocationCount() - before);
}

// The query id alone, to show its share of the cost: the MD5 of each digest
// text (ident::Id), without the cache of recent ids that QueryId keeps.
void BM_QueryIdOnly(benchmark::State& state, const std::string& kind) {
  const Mix& m = mix(kind);
  std::vector<std::string> digests;
  // Digests are prepared before the counter is read, so the loop covers only the id. The byte rate
  // still refers to the statement texts, not to these shorter inputs.
  for (const auto& s : m.statements) digests.push_back(bf::digest::pgsql::CustomDigest(s, 0).digest);
  uint64_t before = bf::bench::AllocationCount();
  for (auto _ : state) {
    for (const auto& d : digests) benchmark::DoNotOptimize(bf::ident::Id(d));
  }
  report(state, m, bf::bench::AllocationCount() - before);
}

#ifdef BF_HAVE_PG_QUERY
void BM_Fingerprint(benchmark::State& state, const std::string& kind) {
  const Mix& m = mix(kind);
  uint64_t before = bf::bench::AllocationCount();
  for (auto _ : state) {
    for (const auto& s : m.statements) {
      // libpg_query is a C library that does not allocate through operator new, so its own
      // allocations do not show in the count.
      PgQueryFingerprintResult f = pg_query_fingerprint(s.c_str());
      benchmark::DoNotOptimize(f.fingerprint);
      // The result holds memory from the library and must be released on each pass; that cost is
      // part of the timing.
      pg_query_free_fingerprint_result(f);
    }
  }
  report(state, m, bf::bench::AllocationCount() - before);
}
#endif

void registerAll() {
  // Each name joins benchmark and kind, as in Digest/oltp, so a filter flag can select either.
  for (const char* kind : {"mix", "oltp", "report", "bulk"}) {
    benchmark::RegisterBenchmark((std::string("Digest/") + kind).c_str(), BM_Digest, std::string(kind));
    benchmark::RegisterBenchmark((std::string("DigestFreshResult/") + kind).c_str(), BM_DigestFreshResult,
                                 std::string(kind));
    benchmark::RegisterBenchmark((std::string("QueryIdOnly/") + kind).c_str(), BM_QueryIdOnly, std::string(kind));
#ifdef BF_HAVE_PG_QUERY
    benchmark::RegisterBenchmark((std::string("PgQueryFingerprint/") + kind).c_str(), BM_Fingerprint,
                                 std::string(kind));
#endif
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  // Has to precede the run, because it takes the library's flags, such as the filter, out of argv.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
