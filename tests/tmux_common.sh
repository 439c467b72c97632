# The terminal checks' tmux: a server on a socket of its own, panes that run the tool in the work
# folder, and waits for what they show. Source after cli_common.sh; set tmux_socket (the server's
# socket name), session (the session's name) and work (the folder the panes run in) first.
# The server is not a child of the test script, so end_tmux (from the script's on_exit) ends it by
# its socket, and a watcher inside the server ends it should the script be killed outright.

tmx() { tmux -L "$tmux_socket" "$@"; }

# Ends what runs in the panes (a SIGHUP from the server would leave it time to linger), then the
# server, and removes its socket, which the server would leave behind.
end_tmux() {
  command -v tmux >/dev/null || return 0
  local pane
  for pane in $(tmx list-panes -a -F '#{pane_pid}' 2>/dev/null); do kill_tree "$pane"; done
  tmx kill-server 2>/dev/null
  rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$tmux_socket"
}

# How long a pane stays once its command has ended, so that its last screen can still be read.
PANE_LINGER_SECONDS=60
# start_session COMMAND [COLUMNS ROWS]: a session of COLUMNS x ROWS (160 x 50) in place of the
# last one, that runs COMMAND in the work folder, then writes its exit status to tmux-exit.txt
# ("EXIT=N") and what reached the shell after it, within a second, to tmux-after.txt ("[...]").
start_session() {
  rm -f tmux-exit.txt tmux-after.txt
  tmx kill-session -t "$session" 2>/dev/null
  tmx new-session -d -s "$session" -x "${2:-160}" -y "${3:-50}" \
    "cd '$work' && $1; echo \"EXIT=\$?\" >tmux-exit.txt; read -r -t 1 rest; echo \"[\$rest]\" >tmux-after.txt; sleep $PANE_LINGER_SECONDS" ||
    fail "tmux did not start a session"
  tmx run-shell -b "while kill -0 $$ 2>/dev/null; do sleep 0.5; done; tmux -L '$tmux_socket' kill-server"
}

# What the session's pane shows.
pane() { tmx capture-pane -p -t "$session"; }

# screen_has TEXT SECONDS: TEXT shows within SECONDS; otherwise the pane is printed and the step
# (named by $step, or "terminal") fails.
screen_has() {
  local i
  for ((i = 0; i < $2 * 4; i++)); do
    pane | grep -qF -- "$1" && return 0
    sleep 0.25
  done
  pane >&2
  fail "${step:-terminal}: '$1' never showed"
}
