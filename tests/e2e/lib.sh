# shellcheck shell=bash
# The lab's building blocks, sourced by tests/e2e/run: three network
# namespaces (client host, router, server host) joined by two veth links,
# the test server and the network test started inside them, and their removal.
#
#   client            router                          server
#   10.77.1.2/24 ---- 10.77.1.1/24   192.0.2.1/24 ---- 192.0.2.10/24
#   ($KX_CIF)         rin            rout              eth0
#
# Every namespace of one scenario is named "$KX_ID-<role>", where KX_ID is
# "kxe2e-<pid of the run>-<scenario>": the pid tells a leftover of an aborted
# run (its run is gone) from the namespaces of a run going on in parallel.

KX_PREFIX=kxe2e
KX_CLIENT_IP=10.77.1.2
KX_INSIDE_IP=10.77.1.1
KX_SUBNET=10.77.1.0/24
KX_PUBLIC_IP=192.0.2.1
KX_SERVER_IP=192.0.2.10
KX_SECOND_SERVER_IP=192.0.2.11

# Bounds that only keep a broken run from hanging; nothing asserts durations.
KX_CLIENT_BOUND=${KX_CLIENT_BOUND:-75}
KX_READY_BOUND=50 # tenths of a second to wait for a port to be bound

kx_log() { echo "[$(date +%T.%3N)] $*"; }

# kx_names ID: sets the namespace names of the scenario whose id is ID.
kx_names() {
  KX_ID=$1
  KX_C=$1-c KX_R=$1-r KX_S=$1-s
}

# kx_remove_ns NS: ends every process inside NS, then removes NS.
kx_remove_ns() {
  local ns=$1 pids pid try sig
  ip netns list 2>/dev/null | grep -q "^$ns\( \|$\)" || return 0
  # TERM first, KILL to what is left after half a second.
  for try in 1 2 3 4 5 6 7 8 9 10; do
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [ -z "$pids" ] && break
    sig=TERM
    [ "$try" -gt 5 ] && sig=KILL
    for pid in $pids; do kill -s "$sig" "$pid"; done 2>/dev/null
    sleep 0.1
  done
  ip netns del "$ns" 2>/dev/null || true
}

# kx_remove_matching REGEX: removes every namespace whose name matches.
kx_remove_matching() {
  local ns
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "$1"); do
    kx_remove_ns "$ns"
  done
}

# kx_remove_stale: removes the namespaces of runs that are no longer alive,
# left behind by a run that was killed before it could clean up.
kx_remove_stale() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$KX_PREFIX-[0-9]+-"); do
    pid=${ns#"$KX_PREFIX"-}
    pid=${pid%%-*}
    kill -0 "$pid" 2>/dev/null || kx_remove_ns "$ns"
  done
}

# kx_cleanup: removes the current scenario's namespaces and what runs in them.
kx_cleanup() {
  [ -n "${KX_ID:-}" ] || return 0
  kx_remove_ns "$KX_C"
  kx_remove_ns "$KX_R"
  kx_remove_ns "$KX_S"
}

# kx_in NS COMMAND...: runs COMMAND inside NS.
kx_in() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# kx_topology nat|routed [CLIENT_INTERFACE]: builds the three hosts. "nat":
# the router masquerades the client's subnet behind its outside address, and
# the server knows nothing of that subnet. "routed": no address translation;
# the server routes the client's subnet back through the router. The client's
# interface is eth0 unless named (a tunnel-like name for the VPN check).
# The router's nftables table "inet lab" has the chains forward, prerouting
# and postrouting for the scenario's own rules.
kx_topology() {
  local mode=$1 cif=${2:-eth0} ns
  KX_CIF=$cif
  for ns in "$KX_C" "$KX_R" "$KX_S"; do
    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up || return 1
  done
  # Created inside the namespaces, so parallel scenarios never share a name.
  ip -n "$KX_R" link add rin type veth peer name "$cif" netns "$KX_C" || return 1
  ip -n "$KX_R" link add rout type veth peer name eth0 netns "$KX_S" || return 1

  ip -n "$KX_C" addr add "$KX_CLIENT_IP/24" dev "$cif"
  ip -n "$KX_C" link set "$cif" up
  ip -n "$KX_C" route add default via "$KX_INSIDE_IP"

  ip -n "$KX_R" addr add "$KX_INSIDE_IP/24" dev rin
  ip -n "$KX_R" addr add "$KX_PUBLIC_IP/24" dev rout
  ip -n "$KX_R" link set rin up
  ip -n "$KX_R" link set rout up
  kx_in "$KX_R" sh -c 'echo 1 >/proc/sys/net/ipv4/ip_forward' || return 1

  ip -n "$KX_S" addr add "$KX_SERVER_IP/24" dev eth0
  ip -n "$KX_S" link set eth0 up

  kx_in "$KX_R" nft -f - <<EOF || return 1
table inet lab {
  chain prerouting { type nat hook prerouting priority dstnat; policy accept; }
  chain forward { type filter hook forward priority filter; policy accept; }
  chain postrouting { type nat hook postrouting priority srcnat; policy accept; }
}
EOF
  case $mode in
    nat)
      kx_in "$KX_R" nft add rule inet lab postrouting \
        oifname rout ip saddr "$KX_SUBNET" masquerade || return 1
      ;;
    routed)
      ip -n "$KX_S" route add "$KX_SUBNET" via "$KX_PUBLIC_IP" || return 1
      ;;
    *)
      echo "kx_topology: unknown mode $mode" >&2
      return 1
      ;;
  esac
  # A link that is "up" may not pass packets for a moment yet; a ping each
  # way would need iputils, so wait for the kernel to report carrier.
  kx_wait_carrier "$KX_C" "$cif" && kx_wait_carrier "$KX_R" rin &&
    kx_wait_carrier "$KX_R" rout && kx_wait_carrier "$KX_S" eth0
}

# kx_wait_carrier NS DEV: waits until DEV in NS has its link up.
kx_wait_carrier() {
  local i
  for ((i = 0; i < KX_READY_BOUND; i++)); do
    [ "$(kx_in "$1" cat "/sys/class/net/$2/operstate" 2>/dev/null)" = up ] && return 0
    sleep 0.1
  done
  echo "link $2 in $1 did not come up" >&2
  return 1
}

# kx_router_rule CHAIN RULE...: adds a rule to the router's table.
kx_router_rule() {
  local chain=$1
  shift
  kx_in "$KX_R" nft add rule inet lab "$chain" "$@"
}

# kx_host_table NS: gives the client or server host NS a table "inet host"
# with the chains input and output for the scenario's own rules and
# counters. A host's own firewall acts before the router's queues (output)
# or after them (input), where no rule on the router can.
kx_host_table() {
  kx_in "$1" nft -f - <<EOF
table inet host {
  chain input { type filter hook input priority filter; policy accept; }
  chain output { type filter hook output priority filter; policy accept; }
}
EOF
}

# kx_host_rule NS CHAIN RULE...: adds a rule to the table of host NS.
kx_host_rule() {
  local ns=$1 chain=$2
  shift 2
  kx_in "$ns" nft add rule inet host "$chain" "$@"
}

# kx_wait_udp NS PORT...: waits until every PORT is bound to UDP inside NS.
kx_wait_udp() {
  local ns=$1 i port missing
  shift
  for ((i = 0; i < KX_READY_BOUND; i++)); do
    missing=0
    for port in "$@"; do
      kx_in "$ns" ss -Huln "sport = :$port" | grep -q . || missing=1
    done
    [ "$missing" -eq 0 ] && return 0
    sleep 0.1
  done
  echo "UDP ports $* not bound in $ns in time" >&2
  return 1
}

# kx_server LOG [SERVER OPTIONS...]: starts the test server on the server
# host, on its default ports unless told otherwise, and waits until its SIP,
# alternate and media ports are bound (read from the options given). Its
# process id is left in KX_SERVER_PID, for the scenarios that signal it
# (ip netns exec runs the server in its own process, not in a child).
kx_server() {
  local log=$1 sip=5060 alt=15060 media=16000 prev=
  shift
  for a in "$@"; do
    case $prev in
      -sip-port) sip=$a ;;
      -alternate-port) alt=$a ;;
      -media-port) media=$a ;;
    esac
    prev=$a
  done
  ip netns exec "$KX_S" "$KX_BIN/kestralux-test-server" -listen "$KX_SERVER_IP" -quiet "$@" \
    >"$log" 2>&1 </dev/null &
  KX_SERVER_PID=$!
  kx_wait_udp "$KX_S" "$sip" "$alt" "$media"
}

# kx_client NS OUT [OPTIONS...]: runs the network test inside NS against the
# server, standard output to OUT.stdout, standard error to OUT.stderr, exit
# status to OUT.rc. Waited for in the background so that a signal to the
# scenario is handled at once.
kx_client() {
  local ns=$1 out=$2 pid rc
  shift 2
  timeout -s KILL "$KX_CLIENT_BOUND" ip netns exec "$ns" \
    "$KX_BIN/kestralux-network-test" -no-pause "$@" \
    >"$out.stdout" 2>"$out.stderr" </dev/null &
  pid=$!
  wait "$pid"
  rc=$?
  echo "$rc" >"$out.rc"
  [ "$rc" -eq 137 ] && echo "network test killed after the bound of ${KX_CLIENT_BOUND} s" >>"$out.stderr"
  return 0
}

# kx_python SCRIPT ARGS...: one of the lab's Python helpers.
kx_python() {
  local script=$1
  shift
  "$KX_PYTHON" "$KX_DIR/$script" "$@"
}
