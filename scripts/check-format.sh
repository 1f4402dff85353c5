#!/usr/bin/env bash
# Checks that the tracked C++ sources follow .clang-format. Exits 77 (a
# skip to ctest) where git or clang-format 14 is missing, or the source
# folder is not a git checkout to list the files from.
#   usage: check-format.sh [SOURCE_DIR]   (CLANG_FORMAT names another binary)
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
clang_format=${CLANG_FORMAT:-clang-format}

# The layout is the one clang-format 14 (Debian 12's) gives; other versions
# lay some constructs out differently, so they are not asked.
FORMAT_VERSION=14

command -v git >/dev/null || { echo "git not found: not checked"; exit 77; }
command -v "$clang_format" >/dev/null || { echo "$clang_format not found: not checked"; exit 77; }
version=$("$clang_format" --version | grep -o -E 'version [0-9]+' | grep -o -E '[0-9]+$')
[ "$version" = "$FORMAT_VERSION" ] || { echo "$clang_format is version ${version:-unknown}, not $FORMAT_VERSION: not checked"; exit 77; }
git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "$root is not a git checkout: not checked"; exit 77; }

mapfile -d '' files < <(git -C "$root" ls-files -z -- '*.cpp' '*.h')
[ ${#files[@]} -gt 0 ] || { echo "no C++ sources listed in $root"; exit 1; }

cd "$root" || exit 1
if ! "$clang_format" --dry-run --Werror "${files[@]}"; then
    echo "sources above differ from .clang-format: clang-format -i FILE sets them right"
    exit 1
fi
echo "${#files[@]} sources follow .clang-format"
