#!/usr/bin/env bash
# The operations kit in docs/monitoring, checked with promtool (Debian
# package prometheus, installed by scripts/setup.sh test):
#   - the alert rules parse, and their unit tests (*test*.yml) pass;
#   - every query of the Grafana dashboard parses as Prometheus would read
#     it (written out as recording rules by check-dashboard.mjs), and every
#     dravon_ metric the dashboard and the rules name is one the bridge
#     exports;
#   - the checks can fail: a rule file with a broken query and a unit test
#     that expects the wrong alert are both refused.
# Ends with "N passed, N failed"; exit status 1 when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
kit=docs/monitoring
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pass=0 fail=0
check() {  # label command...
  local label=$1; shift
  if "$@" >"$tmp/out" 2>&1; then
    pass=$((pass + 1)); echo "ok   $label"
  else
    fail=$((fail + 1)); echo "FAIL $label"; sed 's/^/     /' "$tmp/out"
  fi
}
refused() { ! "$@"; }

check "alert rules parse" promtool check rules "$kit/alerts.yml"
for t in "$kit"/*test*.yml; do
  check "promtool test rules $t" promtool test rules "$t"
done
check "dashboard queries written as rules" \
  node "$kit/check-dashboard.mjs" "$kit/dashboard.json" "$kit/alerts.yml" src "$tmp/dashboard-rules.yml"
check "dashboard queries parse" promtool check rules "$tmp/dashboard-rules.yml"

# The checks refuse what is wrong.
sed 's/expr: up{job="dravon"} == 0/expr: up{job="dravon"} == (0/' "$kit/alerts.yml" >"$tmp/broken.yml"
check "a broken rule is refused" refused promtool check rules "$tmp/broken.yml"
sed 's/> 600$/> 6000/' "$kit/alerts.yml" >"$tmp/alerts.yml"
cp "$kit/alerts_test.yml" "$tmp/alerts_test.yml"
check "a rule the unit tests do not describe fails them" refused promtool test rules "$tmp/alerts_test.yml"

echo "monitoring: $pass passed, $fail failed"
((fail == 0))
