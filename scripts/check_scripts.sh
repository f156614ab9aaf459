#!/usr/bin/env bash
# Fails when shellcheck finds anything, at any severity, in a shell script
# that git tracks: every *.sh file, and every other file that starts as a
# shell script does (#!/bin/sh, #!/usr/bin/env bash: .ci/run, the package's
# postinst). It runs from the tree's root with -x, so that each script is
# read with what it sources, and with the settings of .shellcheckrc. Also
# fails where a script's mode, as git records it, is not what the script is:
# a file that starts with #! is run, and is 0755; a shell or Python file
# without one is sourced or imported, and is 0644.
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

wrong=()
while read -r mode _ _ file; do
  case $file in *.sh | *.py) ;; *) head -c 2 -- "$file" | grep -q '^#!' || continue ;; esac
  want=100644
  head -c 2 -- "$file" | grep -q '^#!' && want=100755
  [ "$mode" = "$want" ] || wrong+=("$file is ${mode#100}, not ${want#100}")
done < <(git ls-files -s)
if [ ${#wrong[@]} -gt 0 ]; then
  printf 'check_scripts: %s\n' "${wrong[@]}" >&2
  exit 1
fi
echo "check_scripts: ${#scripts[@]} scripts clean (shellcheck $(shellcheck --version | sed -n 's/^version: //p'))"
