# Helpers for the command-line tests.
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() { [ "$1" == "$2" ] || fail "$3: expected [$2], got [$1]"; }
expect_match() { grep -Eq "$2" <<<"$1" || fail "$3: [$1] does not match /$2/"; }

# An S-record GPS image of 1000 bytes at 0x2000.
make_rom() {
  python3 - "$1" <<'PY'
import sys
out = []
for a in range(0x2000, 0x2000 + 1000, 20):
    data = bytes((a + i) & 0xFF for i in range(20))
    body = bytes([2 + len(data) + 1, a >> 8, a & 0xFF]) + data
    out.append("S1" + body.hex().upper() + "%02X" % (~sum(body) & 0xFF))
open(sys.argv[1], "w").write("\n".join(out) + "\n")
PY
}
