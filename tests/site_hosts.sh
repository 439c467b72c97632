# A site host on this machine for the fleet playbooks: an sshd of its own on its own loopback
# address, with its own host key, a client key that may log in, and its folder. The playbooks'
# test (ansible_sites.sh) sources this file; the sites benchmark (bench/sites.py) runs it as
#   site_hosts.sh DIR ADDRESS PORT
# Either way the caller then starts the server, /usr/sbin/sshd -D -e -f DIR/ssh/sshd_config, and
# trusts DIR/ssh/host_key.pub; a client logs in with DIR/ssh/client_key.

# site_host_setup DIR ADDRESS PORT: DIR/ssh with both keys, the client's authorised, and an
# sshd_config listening on ADDRESS:PORT. Without PAM (no password, no locked-account checks)
# and without StrictModes (the keys sit in a folder of the test's); sftp for Ansible's copies.
# False, saying why on stderr, when a step fails.
site_host_setup() {
  local dir="$1" address="$2" port="$3" key
  mkdir -p /run/sshd "$dir/ssh" || { echo "site host $address: cannot make $dir/ssh or /run/sshd" >&2; return 1; }
  for key in host_key client_key; do
    rm -f "$dir/ssh/$key" "$dir/ssh/$key.pub"
    ssh-keygen -q -t ed25519 -N "" -f "$dir/ssh/$key" ||
      { echo "site host $address: ssh-keygen could not make $dir/ssh/$key" >&2; return 1; }
  done
  cp "$dir/ssh/client_key.pub" "$dir/ssh/authorized_keys" || return 1
  cat >"$dir/ssh/sshd_config" <<CONFIG || { echo "site host $address: cannot write $dir/ssh/sshd_config" >&2; return 1; }
ListenAddress $address:$port
HostKey $dir/ssh/host_key
AuthorizedKeysFile $dir/ssh/authorized_keys
PidFile $dir/ssh/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp /usr/lib/openssh/sftp-server
CONFIG
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  [ $# = 3 ] || { echo "usage: site_hosts.sh DIR ADDRESS PORT" >&2; exit 2; }
  site_host_setup "$@"
fi
