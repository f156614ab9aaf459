# shellcheck shell=bash
# Sourced by the scripts that need Debian packages: name what is needed, then
# install_wanted installs, through apt-get, only what this machine lacks
# (scripts/test.sh, the one that installs), or skip_unless_installed WHO
# (every check, which installs nothing) names it and exits 77, the status of
# a check that cannot run here.
#   need_command COMMAND PACKAGE   PACKAGE is wanted when COMMAND is missing
#   need_package PACKAGE           PACKAGE is wanted when it is not installed
#   need_architecture ARCH         dpkg's foreign architecture ARCH is added
#                                  (before the package lists are updated)
# and what each part of the test command needs, named once for every script
# that runs that part (scripts/test.sh names them all before it starts):
#   need_build_tools     the build and the unit tests
#   need_format_tools    scripts/check_format.sh
#   need_script_tools    scripts/check_scripts.sh
#   need_lab_tools       the end-to-end tests and the route lab
#   need_fuzz_tools      scripts/fuzz.sh
#   need_windows_tools   scripts/check_windows_build.sh
#   need_wine_tools      scripts/check_windows_wine.sh (Wine for 32-bit programs,
#                        in 32-bit and in 64-bit prefixes, and the Windows
#                        unit tests)
#   need_package_tools   scripts/check_package.sh (need_debian_build_tools:
#                        the package's build from debian/, lintian)
#   need_demo_tools      scripts/demo.sh
#   need_reproducible_tools  scripts/check_reproducible.sh
#   need_clean_build_tools  scripts/check_clean_build.sh
#   need_cross_tools     scripts/check_architectures.sh (the unit tests for
#                        i386, run natively, and for s390x, run under
#                        qemu-s390x)
wanted_packages=()
wanted_architectures=()
need_command() { command -v "$1" >/dev/null 2>&1 || wanted_packages+=("$2"); }
# The tools' output is read whole before it is searched: under pipefail a
# grep -q that stops at its match can leave the tool writing into a closed
# pipe, and the pipeline fails as if nothing matched.
need_package() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == *'ok installed' ]] ||
    wanted_packages+=("$1")
}
need_architecture() {
  [ "$(dpkg --print-architecture)" = "$1" ] && return 0
  grep -qx -- "$1" <<<"$(dpkg --print-foreign-architectures)" || wanted_architectures+=("$1")
}
# Every change that dpkg or apt-get makes on this machine waits for the
# others' under this lock (scripts/check_package.sh holds it while its
# package is installed).
DPKG_LOCK=/run/hoptrace-dpkg.lock
install_wanted() {
  [ ${#wanted_packages[@]} -gt 0 ] || [ ${#wanted_architectures[@]} -gt 0 ] || return 0
  local sudo="" arch
  [ "$(id -u)" = 0 ] || sudo="sudo"
  for arch in "${wanted_architectures[@]}"; do
    echo "Adding the package architecture $arch"
    $sudo flock "$DPKG_LOCK" dpkg --add-architecture "$arch"
  done
  wanted_architectures=()
  [ ${#wanted_packages[@]} -gt 0 ] || return 0
  echo "Installing: ${wanted_packages[*]}"
  $sudo flock "$DPKG_LOCK" apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo flock "$DPKG_LOCK" apt-get install -y -q --no-install-recommends \
    "${wanted_packages[@]}"
  wanted_packages=()
}

skip_unless_installed() {
  local missing=("${wanted_packages[@]}") arch
  for arch in "${wanted_architectures[@]}"; do
    missing+=("the dpkg architecture $arch")
  done
  [ ${#missing[@]} = 0 ] && return 0
  echo "$1: cannot run here: needs ${missing[*]} (scripts/test.sh installs them)" >&2
  exit 77
}

need_build_tools() {
  need_command cmake cmake
  need_command g++ g++
  need_command gcc gcc
  need_command make make
  need_package libgtest-dev
}
need_format_tools() {
  need_command git git
  need_command clang-format clang-format
}
need_script_tools() {
  need_command git git
  need_command shellcheck shellcheck
}
need_lab_tools() {
  need_command ip iproute2
  need_command nft nftables
  need_command tcpdump tcpdump
  need_command python3 python3
  need_command setpriv util-linux
}
need_fuzz_tools() {
  need_command clang++ clang
  need_package libclang-rt-14-dev
}
need_windows_tools() {
  need_package g++-mingw-w64-i686
  need_package mingw-w64-i686-dev
  need_command file file
}
need_wine_tools() {
  need_windows_tools
  need_lab_tools
  need_architecture i386
  need_package wine
  need_package wine32:i386
  # The 64-bit loader and wineserver: a 64-bit prefix runs the 32-bit
  # program through Wine's WoW64.
  need_package wine64
  # The Windows unit tests: GoogleTest's source, built by the cross
  # compiler; ctest; script(1) for their run in a terminal.
  need_package googletest
  need_command ctest cmake
  need_command script bsdutils
  # The lab's locales (tests/lab/wine.sh makes them with localedef from
  # these sources).
  need_package locales
}
# The Debian package's build from debian/ (dpkg-buildpackage checks that
# build-essential and its Build-Depends are there) and lintian.
need_debian_build_tools() {
  need_package build-essential
  need_package debhelper
  need_command dpkg-buildpackage dpkg-dev
  need_command cmake cmake
  need_command lintian lintian
}
need_package_tools() {
  need_debian_build_tools
  # The package's build-time tests (debian/control's <!nocheck>).
  need_package libgtest-dev
  need_command python3 python3
  # The installed package tested as Debian's CI tests it (debian/tests/).
  need_command autopkgtest autopkgtest
  need_command setcap libcap2-bin
  need_command getcap libcap2-bin
  # The installed package in the route lab, beside the system's ping, with
  # its system calls traced and another program's library planted (a small
  # C program): what debian/tests/control's Depends names, so that
  # autopkgtest on this machine installs nothing.
  need_lab_tools
  need_command strace strace
  need_command gcc gcc
  need_package libc6-dev
  need_command pgrep procps
  need_package iputils-ping
}
need_demo_tools() {
  need_command cmake cmake
  need_command g++ g++
  need_command make make
  need_lab_tools
}
need_reproducible_tools() {
  need_debian_build_tools
  need_command git git
  need_command python3 python3
  need_windows_tools
}
need_clean_build_tools() {
  need_command git git
  need_command mmdebstrap mmdebstrap
  need_command unshare util-linux
}
need_cross_tools() {
  need_build_tools
  # i386: Debian's cross compiler to i686, its programs run by this
  # machine's kernel, GoogleTest and the C++ library from Debian's own i386
  # packages.
  need_architecture i386
  need_package g++-i686-linux-gnu
  need_package libgtest-dev:i386
  need_package libstdc++6:i386
  # s390x, big-endian: cross-built, run under qemu-user's qemu-s390x with
  # the cross compiler's C and C++ libraries (Debian's own libc6:s390x
  # cannot stand beside this machine's libc6 where the security archive
  # has a newer one and no s390x build of it).
  need_architecture s390x
  need_package g++-s390x-linux-gnu
  need_package libgtest-dev:s390x
  need_command qemu-s390x qemu-user
}
