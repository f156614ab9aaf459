#!/usr/bin/env bash
# The build's hardening (cmake/hardening.cmake) against Debian's: its flags
# are the ones that dpkg-buildflags gives for the "hardening" features with
# hardening=+all (those it gives with them and not without them), and the
# tracer, its ICMP library and its ping carry them: each calls
# __stack_chk_fail (the stack protector's canaries), and each is linked with
# full RELRO (a GNU_RELRO segment, BIND_NOW).
# Usage: hardening_test.sh "COMPILE_FLAGS" "FORTIFY_FLAGS" "LINK_FLAGS" FILE...
set -u
compile=$1 fortify=$2 link=$3
shift 3
# The test's status, which ctest reads: 1 once a check has failed.
status=0
fail() {
  echo "FAIL $*"
  status=1
}

# words LIST: the words of LIST, one a line, sorted.
words() { tr ' ;' '[\n*]' <<<"$1" | grep . | LC_ALL=C sort; }
if command -v dpkg-buildflags >/dev/null; then
  # debian_hardening FLAGS: what dpkg-buildflags --get FLAGS gives with
  # hardening and not without it.
  debian_hardening() {
    LC_ALL=C comm -23 <(words "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1")") \
      <(words "$(DEB_BUILD_MAINT_OPTIONS=hardening=-all dpkg-buildflags --get "$1")")
  }
  for pair in "CXXFLAGS:$compile" "CPPFLAGS:$fortify" "LDFLAGS:$link"; do
    variable=${pair%%:*}
    ours=${pair#*:}
    ours=${ours//;/ }
    if [ "$(debian_hardening "$variable")" = "$(words "$ours")" ]; then
      echo "ok   $variable: the hardening flags are dpkg-buildflags' own: $ours"
    else
      fail "$variable: the build's hardening flags '$ours', dpkg-buildflags' '$(debian_hardening "$variable" | tr '\n' ' ')'"
    fi
  done
else
  echo "(no dpkg-buildflags here: the flags are not compared with Debian's)"
fi

for file in "$@"; do
  if readelf --dyn-syms --wide "$file" | grep -q ' UND __stack_chk_fail'; then
    echo "ok   $file calls __stack_chk_fail"
  else
    fail "$file has no stack protector (no __stack_chk_fail)"
  fi
  if readelf --program-headers --wide "$file" | grep -q GNU_RELRO &&
    readelf --dynamic --wide "$file" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW'; then
    echo "ok   $file has full RELRO"
  else
    fail "$file is not linked with -z relro -z now"
  fi
done
exit "$status"
