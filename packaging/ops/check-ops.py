#!/usr/bin/env python3
"""Checks the operator's kit in this folder: the alert rules (promtool check rules), their tests
(promtool test rules), the dashboard's queries (parsed by promtool as recording rules), and that
every hakodrop_ metric the rules and the dashboard name is one the server exports."""
import json
import pathlib
import re
import subprocess
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent
metrics_source = here.parent.parent / "server" / "src" / "http" / "metrics.cpp"
failures = []


def run(*command):
    done = subprocess.run(command, cwd=here, capture_output=True, text=True)
    if done.returncode != 0:
        failures.append(" ".join(command) + ":\n" + done.stdout + done.stderr)


run("promtool", "check", "rules", "hakodrop-alerts.yml")
run("promtool", "test", "rules", "hakodrop-alerts.test.yml")

dashboard = json.loads((here / "hakodrop-dashboard.json").read_text())
queries = [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
if not queries:
    failures.append("the dashboard has no queries")
# Grafana's variables as Prometheus would see them once Grafana has filled them in.
filled = [q.replace("$__rate_interval", "5m").replace("$instance", ".*") for q in queries]
with tempfile.NamedTemporaryFile("w", suffix=".yml", dir=here, delete=False) as rules:
    rules.write("groups:\n  - name: dashboard\n    rules:\n")
    for i, q in enumerate(filled):
        rules.write(f"      - record: dashboard:query{i}\n        expr: {json.dumps(q)}\n")
try:
    run("promtool", "check", "rules", rules.name)
finally:
    pathlib.Path(rules.name).unlink()

exported = set(re.findall(r'"(hakodrop_[a-z_]+)', metrics_source.read_text()))
named = set(re.findall(r"hakodrop_[a-z_]+", (here / "hakodrop-alerts.yml").read_text()))
named |= {m for q in queries for m in re.findall(r"hakodrop_[a-z_]+", q)}
for name in sorted(named):
    base = re.sub(r"_(bucket|sum|count)$", "", name)
    if name not in exported and base not in exported:
        failures.append(f"{name} is not a metric of the server ({metrics_source.name})")

for failure in failures:
    print(failure, file=sys.stderr)
sys.exit(1 if failures else 0)
