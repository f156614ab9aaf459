#!/usr/bin/env bash
# Fails when shellcheck finds anything, at any severity, in a shell script
# that git tracks: every *.sh file, and every other file that starts as a
# shell script does (#!/bin/sh, #!/usr/bin/env bash: .ci/run, the package's
# postinst). It runs from the tree's root with -x, so that each script is
# read with what it sources, and with the settings of .shellcheckrc.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
need_script_tools
skip_unless_installed check_scripts

scripts=()
while IFS= read -r -d '' file; do
  case $file in
    *.sh) scripts+=("$file") ;;
    *) head -n 1 -- "$file" | grep -Eq '^#!(/usr)?/bin/(env )?(ba)?sh( |$)' && scripts+=("$file") ;;
  esac
done < <(git ls-files -z)
shellcheck -x "${scripts[@]}"
echo "check_scripts: ${#scripts[@]} scripts clean (shellcheck $(shellcheck --version | sed -n 's/^version: //p'))"
