#!/usr/bin/env bash
# Checks contrib/: the Prometheus rules parse (promtool check rules) and do
# what their tests say (promtool test rules), the scrape example is a valid
# Prometheus configuration, and the Grafana dashboard is JSON whose every
# query parses as PromQL and reads only series that exist: the families the
# agent serves or the series the rules record.
set -euo pipefail
contrib=${1:?usage: check_contrib.sh CONTRIB_DIR}
command -v promtool >/dev/null || { echo "check_contrib: promtool is not installed (apt-get install prometheus)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

promtool check rules "$contrib/prometheus/bf-pgsql-query.rules.yml"
(cd "$contrib/prometheus" && promtool test rules bf-pgsql-query.rules.test.yml)
# The scrape example names the rules file relative to itself.
promtool check config --syntax-only "$contrib/prometheus/prometheus.yml"

python3 - "$contrib" "$work/dashboard.rules.yml" <<'PY'
import json, re, sys
contrib, out = sys.argv[1], sys.argv[2]
dash = json.load(open(f"{contrib}/grafana/bf-pgsql-query.json"))
rules = open(f"{contrib}/prometheus/bf-pgsql-query.rules.yml").read()
recorded = set(re.findall(r"record:\s*(\S+)", rules))
# The agent's own families: every name its exposition writes, and process_*.
served_prefixes = ("bf_pgsql_query_", "process_")
exprs = []
for p in dash["panels"]:
    assert p.get("targets"), f"panel {p['title']!r} has no query"
    for t in p["targets"]:
        exprs.append((p["title"], t["expr"]))
for v in dash["templating"]["list"]:
    if v["type"] == "query":
        m = re.fullmatch(r"label_values\((\w+),\s*\w+\)", v["definition"])
        assert m, f"variable {v['name']}: {v['definition']}"
        exprs.append((f"variable {v['name']}", m.group(1)))
# Grafana's variables become what they stand for.
subst = {"$__rate_interval": "5m", "$instance": ".*"}
with open(out, "w") as f:
    f.write("groups:\n  - name: dashboard\n    rules:\n")
    for i, (title, e) in enumerate(exprs):
        for k, v in subst.items():
            e = e.replace(k, v)
        left = re.findall(r"\$\w+", e)
        assert not left, f"{title}: unknown variable {left}"
        for name in re.findall(r"\bbf_pgsql_query:[a-z0-9_:]+", e):
            assert name in recorded, f"{title}: {name} is recorded by no rule"
        for name in re.findall(r"(?<![:\w])[a-z_]+_(?:total|bytes|seconds|info|fds|series|bucket)\b", e):
            assert name.startswith(served_prefixes), f"{title}: {name} is no family of the agent"
        # A JSON string is a YAML string.
        f.write(f"      - record: dashboard:query_{i}\n        expr: {json.dumps(e)}\n")
print(f"dashboard: {len(dash['panels'])} panels, {len(exprs)} queries")
PY
promtool check rules "$work/dashboard.rules.yml"
echo "check_contrib: ok"
