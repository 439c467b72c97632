#!/bin/bash
# ansible-lint on the fleet playbooks and the role (deploy/ansible, its .ansible-lint: the
# production profile, warnings as failures), with its caches in a folder of the test's own.
# Usage: tests/ansible_lint.sh
set -u
. "$(dirname "$0")/cli_common.sh"
deploy="$(cd "$(dirname "$0")/../deploy/ansible" && pwd)"
SKIP=77
have_tool ansible-lint "the role's lint" || exit $SKIP
work=$(mktemp -d)
on_exit 'rm -rf "$work"'
out=$(cd "$deploy" && HOME="$work" XDG_CACHE_HOME="$work/cache" ANSIBLE_HOME="$work/ansible" NO_COLOR=1 \
  ansible-lint --nocolor inventory.yml rollout.yml roles/zrvupdate 2>&1) || fail "ansible-lint: $out"
grep -q "Passed with production profile" <<<"$out" || fail "ansible-lint did not run the production profile: $out"
echo "ansible-lint: passed"
