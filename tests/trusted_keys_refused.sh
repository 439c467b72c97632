#!/bin/bash
# A key the tool could not use stops the build that would compile it in, naming the file and why;
# a good key compiles.
# Usage: trusted_keys_refused.sh CXX SOURCE_DIR FIXTURE_DIR
set -u
. "$(dirname "$0")/cli_common.sh"
cxx=$1 src=$2 fix=$3
work=$(mktemp -d); on_exit 'rm -rf "$work"'

compile() {  # KEYS...: generate the key table from these files and compile it
  local keys; keys=$(IFS=';'; echo "$*")
  cmake -DOUT="$work/keys.cpp" "-DKEYS=$keys" -P "$src/cmake/trusted_keys.cmake" >/dev/null || return 99
  "$cxx" -std=c++20 -fsyntax-only -I"$src/src" "$work/keys.cpp" >"$work/out.txt" 2>&1
}

compile "$fix/a.pem" "$fix/b.pem"; expect_eq $? 0 "two good keys compile"
for row in "p384.pem:not a P-256 public key" "rsa.pem:not a P-256 public key" \
           "compressed.pem:compressed point" "two.pem:holds more than one public key"; do
  file=${row%%:*} why=${row#*:}
  compile "$fix/a.pem" "$fix/$file"; expect_eq $? 1 "$file does not compile"
  grep -q "$fix/$file: $why" "$work/out.txt" || fail "$file: the build says which file and why: $(grep error "$work/out.txt" | head -3)"
done
echo "trusted_keys_refused passed"
