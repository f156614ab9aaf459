#!/usr/bin/env bash
# ICMP noise that answers nothing: during the trace, r1 quotes every echo
# request back to the source in a burst of five Redirects (5/1) and Source
# Quenches (4/0), the first about 19 ms after the request, that is around the
# next probe's send (noise.py). r1's kernel forwards and answers as usual.
#
# On a datagram socket each of these messages leaves a pending error on the
# tracer's one socket (ip(7), IP_RECVERR), and a send that meets it fails
# unless the library sees that the error is about another request. The rows
# must still be exactly the chain's, in every run: over a datagram socket (an
# ordinary user, as in socket_kinds.sh), and over a raw socket (root), which
# the same noise reaches as plain packets. The noise's own counts and the
# source's ICMP counters show that every burst was sent and arrived.
#
# r1 answers every probe of its row among all this only because lab.sh has
# turned its ICMP rate limit off (lab_node).
# Usage: icmp_noise.sh HOPTRACE (destination 198.18.5.1, follow-up pings off)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
lab_init
lab_chain 4
program=$(lab_copy_tracer "$hoptrace")

# The tracer sends 90 requests, every one through r1; five messages each.
NOISE_REQUESTS=90
NOISE_BURST=5

# noise_run RUN root|user: the trace with the noise on r1 around it; leaves
# $LAB_TMP/RUN.counts (the noise's) and RUN.received (the source's counts of
# Redirects and Source Quenches received).
noise_run() {
  local run=$1 who=$2 counts="$LAB_TMP/$1.counts" redirects quenches
  lab_background r1 "$run.noise" python3 -B "$LAB_DIR/noise.py" to-src "$LAB_SRC_ADDR" \
    "$LAB_DST_ADDR" "${LAB_ROUTER_ADDRS[0]}" "$counts"
  local noise=$LAB_BACKGROUND_PID
  lab_await_ready "$noise" "$counts" "the noise" "$LAB_TMP/$run.noise.err"
  redirects=$(lab_icmp_counter InRedirects)
  quenches=$(lab_icmp_counter InSrcQuenchs)
  lab_run "$run" "$who" "$program"
  # The last burst is due 21 ms after the last request.
  sleep 0.2
  echo "redirects $(($(lab_icmp_counter InRedirects) - redirects))" >"$LAB_TMP/$run.received"
  echo "quenches $(($(lab_icmp_counter InSrcQuenchs) - quenches))" >>"$LAB_TMP/$run.received"
  if ! lab_stop "$noise"; then
    lab_fail "$run: the noise ended during the trace"
    sed 's/^/  /' "$LAB_TMP/$run.noise.err"
  fi
}

# noise_expect_sent RUN: every one of the tracer's requests reached r1 (a
# send that failed never leaves the source, and its probe reads *, which the
# rows do not show when it was one past the destination), each got its full
# burst, and all of the noise arrived.
noise_expect_sent() {
  local run=$1 requests redirects quenches got_redirects got_quenches
  requests=$(awk '$1 == "requests" { print $2 }' "$LAB_TMP/$run.counts")
  redirects=$(awk '$1 == "redirects" { print $2 }' "$LAB_TMP/$run.counts")
  quenches=$(awk '$1 == "quenches" { print $2 }' "$LAB_TMP/$run.counts")
  got_redirects=$(awk '$1 == "redirects" { print $2 }' "$LAB_TMP/$run.received")
  got_quenches=$(awk '$1 == "quenches" { print $2 }' "$LAB_TMP/$run.received")
  if [ "$requests" = "$NOISE_REQUESTS" ]; then
    lab_ok "$run: all $NOISE_REQUESTS requests were sent and reached r1"
  else
    lab_fail "$run: $((NOISE_REQUESTS - requests)) of the $NOISE_REQUESTS requests never reached r1"
  fi
  if [ $((redirects + quenches)) = $((requests * NOISE_BURST)) ] &&
    [ "$got_redirects" -ge "$redirects" ] && [ "$got_quenches" -ge "$quenches" ]; then
    lab_ok "$run: r1 sent $redirects Redirects and $quenches Source Quenches; all arrived"
    return 0
  fi
  lab_fail "$run: the noise was not all sent and received"
  echo "  for $requests requests r1 sent $redirects Redirects and $quenches Source Quenches" \
    "($NOISE_BURST a request); the source received $got_redirects and $got_quenches"
  sed 's/^/  noise: /' "$LAB_TMP/$run.noise.err"
}

for run in datagram raw; do
  lab_want_chain "$run"
done

lab_ping_group_range open
noise_run datagram user
noise_expect_sent datagram
lab_expect datagram 0 "an ordinary user over a datagram socket: the chain's rows, no probe lost to the noise"

lab_ping_group_range closed
noise_run raw root
noise_expect_sent raw
lab_expect raw 0 "root over a raw socket: the same rows"

lab_finish
