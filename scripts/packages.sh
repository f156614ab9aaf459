# Sourced by the scripts that need Debian packages: name what is needed, then
# install_wanted installs, through apt-get, only what this machine lacks.
#   need_command COMMAND PACKAGE   PACKAGE is wanted when COMMAND is missing
#   need_package PACKAGE           PACKAGE is wanted when it is not installed
wanted_packages=()
need_command() { command -v "$1" >/dev/null 2>&1 || wanted_packages+=("$2"); }
need_package() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed' || wanted_packages+=("$1")
}
install_wanted() {
  [ ${#wanted_packages[@]} -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "Installing: ${wanted_packages[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
    "${wanted_packages[@]}"
  wanted_packages=()
}
