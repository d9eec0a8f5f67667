# Sourced by the scripts that start servers. take_port NAME sets the variable
# NAME to a TCP port on 127.0.0.1 that nothing listens on, and holds a lock on
# it for as long as this shell, or a child that inherited the lock, lives.
#
# The port lies below the kernel's ephemeral range, so no client connection
# of this machine takes it between its choice and a server binding it; the
# lock, a file per port under ${TMPDIR:-/tmp}/quorrel-ports that the
# end-to-end tests take too, keeps concurrent tests from choosing the same.
take_port() {
  # Prefixed names: the caller's variable may be called anything else.
  local -n _tp_out=$1
  local _tp_dir=${TMPDIR:-/tmp}/quorrel-ports _tp_low=10000 _tp_high=20000 _tp_eph _tp_p _tp_fd _tp_i
  read -r _tp_eph _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || _tp_eph=32768
  ((_tp_eph > _tp_low && _tp_eph < _tp_high)) && _tp_high=$_tp_eph
  mkdir -p "$_tp_dir" && chmod 1777 "$_tp_dir" 2>/dev/null || true
  for ((_tp_i = 0; _tp_i < 1000; _tp_i++)); do
    _tp_p=$((_tp_low + (RANDOM * 32768 + RANDOM) % (_tp_high - _tp_low)))
    exec {_tp_fd}>>"$_tp_dir/$_tp_p" || continue
    chmod 666 "$_tp_dir/$_tp_p" 2>/dev/null || true
    if flock -n "$_tp_fd" && ! (exec 3<>"/dev/tcp/127.0.0.1/$_tp_p") 2>/dev/null; then
      _tp_out=$_tp_p
      return 0
    fi
    exec {_tp_fd}>&-
  done
  echo "no free port between $_tp_low and $_tp_high" >&2
  return 1
}
