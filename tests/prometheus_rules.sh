#!/bin/bash
# The Prometheus rules for the tool's metrics (deploy/prometheus): promtool checks them and runs
# their unit tests (series in, alerts and recorded series out).
# Usage: tests/prometheus_rules.sh
set -u
. "$(dirname "$0")/cli_common.sh"
rules="$(cd "$(dirname "$0")/../deploy/prometheus" && pwd)"
SKIP=77
have_tool promtool "the Prometheus rules" || exit $SKIP
out=$(promtool check rules "$rules/zrvupdate.rules.yml" 2>&1) || fail "promtool check rules: $out"
out=$(cd "$rules" && promtool test rules zrvupdate.rules.test.yml 2>&1) || fail "promtool test rules: $out"
grep -q "SUCCESS" <<<"$out" || fail "promtool test rules: $out"
echo "prometheus rules: passed"
