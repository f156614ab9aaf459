# Sourced by the scripts that need Debian packages: name what is needed, then
# install_wanted installs, through apt-get, only what this machine lacks.
#   need_command COMMAND PACKAGE   PACKAGE is wanted when COMMAND is missing
#   need_package PACKAGE           PACKAGE is wanted when it is not installed
#   need_architecture ARCH         dpkg's foreign architecture ARCH is added
#                                  (before the package lists are updated)
#   need_windows_toolchain         the mingw-w64 cross toolchain for 32-bit Windows
#   need_wine                      Wine for 32-bit Windows programs
wanted_packages=()
wanted_architectures=()
need_command() { command -v "$1" >/dev/null 2>&1 || wanted_packages+=("$2"); }
need_package() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed' || wanted_packages+=("$1")
}
need_architecture() {
  [ "$(dpkg --print-architecture)" = "$1" ] && return 0
  dpkg --print-foreign-architectures | grep -qx "$1" || wanted_architectures+=("$1")
}
need_windows_toolchain() {
  need_package g++-mingw-w64-i686
  need_package mingw-w64-i686-dev
  need_command file file
}
need_wine() {
  need_architecture i386
  need_package wine
  need_package wine32:i386
}
install_wanted() {
  [ ${#wanted_packages[@]} -gt 0 ] || [ ${#wanted_architectures[@]} -gt 0 ] || return 0
  local sudo="" arch
  [ "$(id -u)" = 0 ] || sudo="sudo"
  for arch in "${wanted_architectures[@]}"; do
    echo "Adding the package architecture $arch"
    $sudo dpkg --add-architecture "$arch"
  done
  wanted_architectures=()
  [ ${#wanted_packages[@]} -gt 0 ] || return 0
  echo "Installing: ${wanted_packages[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
    "${wanted_packages[@]}"
  wanted_packages=()
}
