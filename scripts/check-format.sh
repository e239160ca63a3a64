#!/usr/bin/env bash
# Checks that every C++ file in the repository is formatted as .clang-format says, with the
# clang-format version it is pinned to (formatting differs between versions). With --fix,
# formats the files instead. Exit status 1 lists the files that differ.
set -euo pipefail
cd "$(dirname "$0")/.."

version=14
tool=$(command -v "clang-format-$version" || true)
if [ -z "$tool" ]; then
    echo "check-format: clang-format-$version is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
fi

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
    "$tool" -i "${files[@]}"
    exit 0
fi
bad=()
for f in "${files[@]}"; do
    if ! "$tool" "$f" | cmp -s - "$f"; then
        bad+=("$f")
    fi
done
if [ ${#bad[@]} -ne 0 ]; then
    echo "check-format: not formatted with clang-format-$version (scripts/check-format.sh --fix):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
fi
