#!/usr/bin/env bash
# A router on the path that lies: during the trace, r1 sends the tracer
# forged ICMP built from every echo request it forwards (forger.py): Time
# Exceeded and echo replies with sequence numbers of no request or with
# another identifier, a Time Exceeded quoting a request to another
# destination, truncated or malformed quotes, an echo reply from a host that
# is not the destination, a bad checksum. Every forged sender is a lab address
# of no hop (198.18.77.x), so a forgery the tracer took would show in a row.
#
# For the forgeries to matter they must arrive while the probe still waits:
#   - r1's kernel does not forward the source's echo requests; the forger
#     does, after sending its forgeries, so every probe that gets past r1 has
#     them before its real answer (only the probes whose TTL ends at r1 are
#     answered by r1's kernel first);
#   - r3 sends no Time Exceeded, so its three probes wait their whole timeout
#     with their forgeries in hand: that row must still read timed out.
# The rows are exactly what the real nodes answered, and the run ends
# normally, over both socket kinds (as in socket_kinds.sh). The forger's own
# counts show that it sent every kind, and the source's ICMP counters that
# the forgeries reached it.
# Usage: forged.sh HOPTRACE FIXED_RANDOM (destination 198.18.5.1, follow-up
# pings off; FIXED_RANDOM is the shim that fixes the library's random bits)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
fixed_random=$2
lab_init
lab_chain 4
program=$(lab_copy_tracer "$hoptrace")

lab_silence_time_exceeded r3
ip netns exec "${LAB_PREFIX}r1" nft -f - <<EOF || lab_fatal "nft on r1"
table ip htlab {
  chain forward {
    type filter hook forward priority 0; policy accept;
    ip saddr $LAB_SRC_ADDR icmp type echo-request drop;
  }
}
EOF

# The kinds the forger must have sent, each for most of the run's 90 requests.
FORGED_KINDS=(
  te-sequence-of-no-request te-sequence-before-the-first
  reply-sequence-of-no-request reply-sequence-before-the-first
  te-other-identifier reply-other-identifier
  te-other-destination
  te-quoted-ip-header-cut-short te-quoted-icmp-4-bytes
  reply-not-from-destination
  te-quoted-header-length-below-20 te-quoted-header-length-beyond-quote
  te-quoted-protocol-udp te-bad-checksum
)
FORGED_MIN_SENT=60

# ICMP messages the source's kernel has received (Icmp InMsgs, /proc/net/snmp),
# bad ones included.
icmp_in_messages() {
  # shellcheck disable=SC2016 # an awk program: its $ are awk's
  ip netns exec "$LAB_SRC" awk '
    $1 == "Icmp:" && !names { for (i = 1; i <= NF; i++) col[$i] = i; names = 1; next }
    $1 == "Icmp:" { print $col["InMsgs"] }' /proc/net/snmp
}

# forged_run RUN root|user [COMMAND...]: the trace (the tracer run by
# COMMAND, if given) with the forger on r1 around it; leaves
# $LAB_TMP/RUN.counts (the forger's), RUN.forger (its errors), RUN.icmp_in.
forged_run() {
  local run=$1 who=$2 counts="$LAB_TMP/$1.counts" before
  shift 2
  local command=("$@")
  [ ${#command[@]} -gt 0 ] || command=("$program")
  # -B: importing lab_check leaves no bytecode in the source tree
  ip netns exec "${LAB_PREFIX}r1" python3 -B "$LAB_DIR/forger.py" to-src "$LAB_SRC_ADDR" \
    "$LAB_DST_ADDR" "$counts" 2>"$LAB_TMP/$run.forger" &
  local forger=$!
  LAB_PIDS+=("$forger")
  lab_await_ready "$forger" "$counts" "the forger" "$LAB_TMP/$run.forger"
  before=$(icmp_in_messages)
  lab_run "$run" "$who" "${command[@]}"
  echo $(($(icmp_in_messages) - before)) >"$LAB_TMP/$run.icmp_in"
  if kill "$forger" 2>/dev/null; then
    wait "$forger" 2>/dev/null
  else
    wait "$forger" 2>/dev/null
    lab_fail "$run: the forger ended during the trace"
    sed 's/^/  /' "$LAB_TMP/$run.forger"
  fi
  LAB_PIDS=()
}

# forged_expect_sent RUN: the forger sent every kind for at least
# FORGED_MIN_SENT requests, and the source got at least that many messages.
forged_expect_sent() {
  local run=$1 counts="$LAB_TMP/$1.counts" kind sent total=0 short=()
  for kind in "${FORGED_KINDS[@]}"; do
    sent=$(awk -v k="$kind" '$1 == k { print $2 }' "$counts")
    [ "${sent:-0}" -ge "$FORGED_MIN_SENT" ] || short+=("$kind=${sent:-none}")
    total=$((total + ${sent:-0}))
  done
  local received
  received=$(cat "$LAB_TMP/$run.icmp_in")
  if [ ${#short[@]} = 0 ] && [ "$received" -ge "$total" ]; then
    local what="$run: the forger sent each of ${#FORGED_KINDS[@]} kinds for at least"
    lab_ok "$what $FORGED_MIN_SENT requests ($total forgeries; the source received $received ICMP)"
    return 0
  fi
  lab_fail "$run: the forgeries were not all sent and received"
  [ ${#short[@]} = 0 ] || echo "  sent for fewer than $FORGED_MIN_SENT requests: ${short[*]}"
  [ "$received" -ge "$total" ] ||
    echo "  the source received $received ICMP messages, fewer than the $total forgeries"
  sed 's/^/  forger: /' "$counts" "$LAB_TMP/$run.forger"
}

for run in raw datagram wrapping; do
  lab_want_chain "$run" silent 3
done

lab_ping_group_range closed
forged_run raw root
forged_expect_sent raw
lab_expect raw 0 "root over a raw socket: only the real answers in the rows, then the closing lines"

lab_ping_group_range open
forged_run datagram user
forged_expect_sent datagram
lab_expect datagram 0 "an ordinary user over a datagram socket: the same rows"

# Sequence numbers start at random and count modulo 2^16: with its random
# bits fixed (fixed_random.so), the trace's 90 requests take 0xffd0 to 0x0029
# and wrap through 0 in every run, where the forger's neighbours of a
# sequence (one before the first, 1000 after) wrap too.
lab_ping_group_range closed
forged_run wrapping root env LD_PRELOAD="$fixed_random" HTLAB_FIXED_RANDOM=4d57ffd0 "$program"
forged_expect_sent wrapping
lab_expect wrapping 0 "sequence numbers that wrap through 0 in the trace: the same rows"

lab_finish
