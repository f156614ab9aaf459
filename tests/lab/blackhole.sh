# shellcheck shell=bash
# Sourced by every script that sends packets in namespaces of its own: while
# any of them runs, the root namespace routes the lab's range 198.18.0.0/15
# (RFC 2544) into a blackhole, so that a packet that escapes a namespace (a
# process started in the wrong one, a helper that ignores its netns) dies on
# this machine instead of leaving it.
#
# Runs at the same moment share the one route: each holds a token file named
# after its pid, and the last one to leave, or the next one to come after a
# run that was killed, removes the route. All of it under one lock.
#
#   blackhole_on    install the route (once) and take a token; fails when the
#                   host itself routes the range somewhere real
#   blackhole_off   give the token back; removes the route with the last one

BLACKHOLE_PREFIX=198.18.0.0/15
BLACKHOLE_DIR=/run/hoptrace-blackhole
BLACKHOLE_HELD=""

# Tokens whose process is gone are dropped; prints how many are left.
blackhole_live_tokens() {
  local token count=0
  for token in "$BLACKHOLE_DIR"/*; do
    [ -e "$token" ] || continue
    if kill -0 "${token##*/}" 2>/dev/null; then
      count=$((count + 1))
    else
      rm -f "$token"
    fi
  done
  echo "$count"
}

blackhole_on() {
  mkdir -p "$BLACKHOLE_DIR" || return 1
  (
    flock 9
    route=$(ip route show exact "$BLACKHOLE_PREFIX" 2>/dev/null)
    case $route in
      "") ip route add blackhole "$BLACKHOLE_PREFIX" || exit 1 ;;
      blackhole*) ;;
      *) echo "the root namespace already routes $BLACKHOLE_PREFIX: $route" >&2; exit 1 ;;
    esac
    : >"$BLACKHOLE_DIR/$$"
  ) 9>"$BLACKHOLE_DIR.lock" || return 1
  BLACKHOLE_HELD=yes
}

blackhole_off() {
  [ -n "$BLACKHOLE_HELD" ] || return 0
  BLACKHOLE_HELD=""
  (
    flock 9
    rm -f "$BLACKHOLE_DIR/$$"
    if [ "$(blackhole_live_tokens)" = 0 ]; then
      ip route del blackhole "$BLACKHOLE_PREFIX" 2>/dev/null
    fi
  ) 9>"$BLACKHOLE_DIR.lock"
  return 0
}
