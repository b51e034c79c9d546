#!/usr/bin/env python3
"""Reads what bench/soak.sh left in its scratch directory and prints the
soak's figures, one criterion per block, each ending in PASS, FAIL or
"not measured". Exits 1 when a measured criterion failed.

Files read: events.log (scheduled faults and agent starts), aggr/N.txt (the
observations each aggregator instance received: host ts name value type),
server.log (PostgreSQL's log, one "duration:" line per statement), api.jsonl
(requests the API stand-in saw), peer.log (the peer stand-in's report lines),
rss.txt (the agent's resident memory each second), stop.txt, agent.out and
log/ (the agent's own output).
"""
import argparse
import bisect
import glob
import hashlib
import json
import os
import re
import struct
from collections import defaultdict
from datetime import datetime, timezone

TOTALS = "host.totals.queries.tput"
RUNNING = "agents.bf_pgsql_query.queries.tput"
REQUEST_TIMEOUT = 60  # the API client's time-out, seconds

failed = []


def verdict(name, ok, measured=True):
    if not measured:
        print(f"  -> {name}: not measured in this run")
    elif ok:
        print(f"  -> {name}: PASS")
    else:
        print(f"  -> {name}: FAIL")
        failed.append(name)


def read_events(d):
    out = []
    with open(os.path.join(d, "events.log")) as f:
        for line in f:
            t, what = line.rstrip("\n").split(" ", 1)
            out.append((float(t), what))
    return out


def read_instances(d):
    """Per aggregator instance, in order: {ts: {name: value}} and the order
    in which the instance first saw each ts."""
    inst = {}
    for path in glob.glob(os.path.join(d, "aggr", "*.txt")):
        base = os.path.basename(path)[:-4]
        if not base.isdigit():
            continue
        by_ts = defaultdict(dict)
        order = []
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 5:
                    continue
                ts, name, value = int(parts[1]), parts[2], float(parts[3])
                if ts not in by_ts:
                    order.append(ts)
                by_ts[ts][name] = value
        inst[int(base)] = (by_ts, order)
    return dict(sorted(inst.items()))


def server_statement_times(d):
    times = []
    pat = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) UTC \S* \S*\|LOG:  duration: [0-9.]+ ms  statement: ")
    with open(os.path.join(d, "server.log"), errors="replace") as f:
        for line in f:
            m = pat.match(line)
            if m:
                dt = datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").replace(tzinfo=timezone.utc)
                times.append(dt.timestamp())
    times.sort()
    return times


def slot_after(n, host):
    """The agent's next check-in time after a send at n: the next whole minute
    m plus a second drawn from m and the host id."""
    m = -(-int(n) // 60) * 60
    d = (m + host) & 0xFFFFFFFF
    r = struct.unpack(">I", hashlib.md5(struct.pack(">I", d)).digest()[:4])[0]
    return m + r % 60


def count_between(times, a, b):
    return bisect.bisect_left(times, b) - bisect.bisect_left(times, a)


def report_process(events, d):
    starts = [w for _, w in events if w.startswith("agent start")]
    exits = [w for _, w in events if w.startswith("agent exit")]
    text = ""
    for p in [os.path.join(d, "agent.out")] + sorted(glob.glob(os.path.join(d, "log", "*"))):
        if os.path.isfile(p):
            with open(p, errors="replace") as f:
                text += f.read()
    panics = len(re.findall(r"(?i)panic", text))
    fatals = len(re.findall(r"FATAL", text))
    print("agent process:")
    print(f"  starts {len(starts)}, exits {exits}, log lines naming a panic {panics}, fatal lines {fatals}")
    verdict("no restart or crash", len(starts) == 1 and exits == ["agent exit 0"] and panics == 0 and fatals == 0)
    return exits


def report_memory(a, d):
    rss = []
    with open(os.path.join(d, "rss.txt")) as f:
        for line in f:
            t, _, kb = line.split()
            rss.append((float(t), int(kb)))
    settle = a.start + min(60, a.duration / 3)
    before = [kb for t, kb in rss if t >= a.start]
    after = [kb for t, kb in rss if settle <= t <= a.start + a.duration]
    print("resident memory:")
    if not after or not before:
        verdict("memory growth below 5 MB", False)
        return
    growth = max(after) - after[0]
    print(f"  at load start {before[0] / 1024:.1f} MB, after {settle - a.start:.0f} s {after[0] / 1024:.1f} MB, "
          f"peak later {max(after) / 1024:.1f} MB, at the end {after[-1] / 1024:.1f} MB; "
          f"growth after {settle - a.start:.0f} s {growth / 1024:.2f} MB")
    verdict("memory growth below 5 MB", growth < 5 * 1024)


def report_connections(a, instances):
    tracked_max = gauge_max = lru = opened = 0
    for by_ts, _ in instances.values():
        for vals in by_ts.values():
            for name, v in vals.items():
                if name.endswith(".connections_tracked.count"):
                    tracked_max = max(tracked_max, v)
                elif name.endswith(".tracked.count"):
                    gauge_max = max(gauge_max, v)
                elif ".close.lru" in name:
                    lru = max(lru, v)
                elif ".open.syn" in name:
                    opened = max(opened, v)
    print("tracked connections:")
    print(f"  limit {a.max_conn}; most tracked at once: {tracked_max:.0f} (capture statistics), {gauge_max:.0f} "
          f"(connection events); opened with a SYN {opened:.0f}, evicted by the limit {lru:.0f}")
    verdict("tracked connections within the limit", 0 < tracked_max <= a.max_conn and gauge_max <= a.max_conn)


def report_executions(a, events, instances, server):
    print("executions:")
    received = {}  # ts -> (executions that second, the agent's running count)
    transport_ok = True
    for n, (by_ts, order) in instances.items():
        seq = [(ts, by_ts[ts].get(TOTALS, 0.0), by_ts[ts][RUNNING]) for ts in order if RUNNING in by_ts[ts]]
        if not seq:
            print(f"  aggregator {n}: no query metrics")
            continue
        summed = sum(t for _, t, _ in seq[1:])
        delta = seq[-1][2] - seq[0][2]
        ok = summed == delta
        transport_ok &= ok
        print(f"  aggregator {n}: seconds {seq[0][0]}..{seq[-1][0]} ({len(seq)} samples), executions received after "
              f"its first sample {summed:.0f}, the agent's running count moved {delta:.0f}"
              + ("" if ok else "  <-- lost while up"))
        for ts, t, r in seq:
            received[ts] = (t, r)
    if not received:
        verdict("no execution lost while the aggregator was up", False)
        return
    ts_all = sorted(received)
    final_running = received[ts_all[-1]][1]
    print(f"  server: {len(server)} statements; agent: {final_running:.0f} executions counted in all "
          "(its running count in the last sample)")
    decoder_ok = final_running == len(server)
    if not decoder_ok:
        print(f"  <-- the agent counted {final_running - len(server):+.0f} against the server")

    # Seconds whose sample reached no aggregator: those sent while one was
    # down, or written to one as it was killed.
    lost = []
    for prev, cur in zip(ts_all, ts_all[1:]):
        if cur - prev > 1:
            lost.append((list(range(prev + 1, cur)), received[cur][1] - received[prev][1] - received[cur][0]))
    restarts = sum(1 for t, w in events if w.startswith("aggr down") and t < a.start + a.duration)
    print(f"  aggregator kills during the load {restarts}; seconds whose sample was lost "
          f"{sum(len(g) for g, _ in lost)} ({sum(e for _, e in lost):.0f} executions): "
          + (", ".join(f"{g[0]}" + (f"-{g[-1]}" if len(g) > 1 else "") + f" ({e:.0f})" for g, e in lost) or "none"))

    # The same seconds on the server's clock. The agent's ticks run on a phase
    # of their own: take the offset that fits the server's counts best.
    busy = [ts for ts in ts_all if received[ts][0] > 0]
    compare = [ts for ts in busy if busy[0] + 1 < ts < busy[-1] - 1]

    def diffs_at(phi):
        return {ts: received[ts][0] - count_between(server, ts - 1 + phi, ts + phi) for ts in compare}

    phi = min(((sum(abs(v) for v in diffs_at(k / 100.0).values()), k / 100.0) for k in range(-100, 100)))[1]
    diffs = diffs_at(phi)
    equal = sum(1 for v in diffs.values() if v == 0)
    worst = max((abs(v) for v in diffs.values()), default=0)
    # Running difference over each stretch of consecutive seconds: a statement
    # counted a second later than the server logged it moves it by one and
    # back; a lost one leaves it off zero.
    running = drift = 0
    ends = []
    for prev, ts in zip([None] + compare, compare):
        if prev is not None and ts != prev + 1:
            ends.append(running)
            running = 0
        running += diffs[ts]
        drift = max(drift, abs(running))
    ends.append(running)
    rate = len(server) / max(1, a.duration)
    print(f"  per second against the server's log (the agent's ticks fit best {phi:+.2f} s off whole seconds): "
          f"{equal} of {len(compare)} seconds equal, largest difference {worst:.0f}; the running difference stays "
          f"within {drift:.0f} statements (~{1000 * drift / max(rate, 1):.0f} ms of load) and ends each stretch "
          f"at {', '.join(f'{e:.0f}' for e in ends)}")
    verdict("no execution lost while the aggregator was up", transport_ok and decoder_ok)


def report_checkins(a, events, d):
    checkins = []
    shutdown_events = []
    with open(os.path.join(d, "api.jsonl")) as f:
        for line in f:
            r = json.loads(line)
            if r["path"].endswith("/checkin"):
                checkins.append(r["time"])
            if r["path"].endswith("/events") and "stopped: signal received" in r.get("body", ""):
                shutdown_events.append(r["time"])
    checkins.sort()
    modes = [(t, w.split()[1]) for t, w in events if w.startswith("api ")]
    print("check-ins:")
    print(f"  {len(checkins)} check-ins; API phases from load start: "
          + ", ".join(f"{m}@{t - a.start:.0f}s" for t, m in modes))
    # The agent checks in once a minute at a second of that minute drawn from
    # the host id (the next minute's slot after each send), and a request to a
    # hanging API holds the loop for the client's 60-s time-out. After each
    # bad phase, the first check-in is expected at the first slot the
    # schedule reaches once the API answers again.
    def mode_at(t):
        cur = "normal"
        for u, k in modes:
            if u <= t:
                cur = k
        return cur

    resumes = []
    for i, (t, m) in enumerate(modes):
        if m != "normal" or i == 0 or modes[i - 1][1] == "normal" or t > a.start + a.duration:
            continue
        until = next((u for u, k in modes[i + 1:] if k != "normal"), a.start + a.duration)
        before = [c for c in checkins if c < t]
        if not before:
            continue
        n = before[-1]
        expected = slot_after(n + (REQUEST_TIMEOUT if mode_at(n) == "hang" else 0), a.host)
        while expected < t:
            n = expected
            expected = slot_after(n + (REQUEST_TIMEOUT if mode_at(n) == "hang" else 0), a.host)
        if expected >= until:
            continue
        later = [c for c in checkins if c >= t]
        actual = later[0] if later else float("inf")
        resumes.append((actual - t, expected - t, abs(actual - expected) <= 2))
    if resumes:
        print("  after the API came back, the next check-in came after "
              + ", ".join(f"{r:.1f} s (its slot: {e:.0f} s)" for r, e, _ in resumes))
        print(f"  within a minute: {sum(1 for r, _, _ in resumes if r <= 60)} of {len(resumes)}")
    verdict("check-ins resume at the first slot of their schedule", bool(resumes) and all(ok for _, _, ok in resumes),
            measured=bool(resumes))
    return shutdown_events


def report_samples(a, events, d):
    samples = []
    with open(os.path.join(d, "peer.log"), errors="replace") as f:
        for line in f:
            t, _, rest = line.partition(" ")
            if rest.startswith("sample "):
                samples.append(float(t))
    listens = [t for t, w in events if w == "peer listen" and t < a.start + a.duration]
    gaps = []
    for t in listens:
        later = bisect.bisect_left(samples, t)
        gaps.append(samples[later] - t if later < len(samples) else float("inf"))
    print("samples to the peer:")
    print(f"  {len(samples)} samples; the peer dropped its connection {len(listens)} times; first sample after it "
          "listened again: " + (", ".join(f"{g:.2f} s" for g in gaps) or "-"))
    verdict("samples resume within a second", bool(gaps) and max(gaps) <= 1.0, measured=bool(listens))


def report_stop(d, exits, shutdown_events):
    with open(os.path.join(d, "stop.txt")) as f:
        t0, t1 = (float(x) for x in f.read().split())
    sent = [t for t in shutdown_events if t >= t0]
    print("stop (SIGINT, the unit's KillSignal):")
    print(f"  ended after {t1 - t0:.2f} s, {exits[-1] if exits else 'no exit seen'}; shutdown event "
          + (f"received {sent[0] - t0:.2f} s after the signal" if sent else "not received"))
    verdict("stops within 6 s with the shutdown event", t1 - t0 < 6 and bool(sent) and exits[-1:] == ["agent exit 0"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--start", type=float, required=True)
    ap.add_argument("--duration", type=int, required=True)
    ap.add_argument("--max-conn", type=int, required=True)
    ap.add_argument("--host", type=int, required=True)
    a = ap.parse_args()
    d = a.dir
    events = read_events(d)
    print(f"soak report: {a.duration} s of load from {datetime.fromtimestamp(a.start, timezone.utc):%H:%M:%S} UTC")
    exits = report_process(events, d)
    report_memory(a, d)
    instances = read_instances(d)
    report_connections(a, instances)
    report_executions(a, events, instances, server_statement_times(d))
    shutdown_events = report_checkins(a, events, d)
    report_samples(a, events, d)
    report_stop(d, exits, shutdown_events)
    print("soak: " + ("FAILED: " + "; ".join(failed) if failed else "all measured criteria passed"))
    raise SystemExit(1 if failed else 0)


if __name__ == "__main__":
    main()
