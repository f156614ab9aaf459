#!/usr/bin/env bash
# Fails when a C or C++ file that git tracks is not as the checked-in
# .clang-format lays it out; names each such file. clang-format -i on the
# named files mends them.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
need_format_tools
skip_unless_installed check_format

mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
unformatted=()
for file in "${files[@]}"; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "not formatted with .clang-format (clang-format $(clang-format --version | grep -o '[0-9][0-9.]*' | head -1)):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files formatted"
