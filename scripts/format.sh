#!/usr/bin/env bash
# Lays out the C++ code with clang-format (.clang-format), or checks it.
#
#   scripts/format.sh            formats, in place, what --check would report
#                                (only lines and files that the rule covers)
#   scripts/format.sh --check    reports code laid out otherwise (exit 1); the
#                                test command runs this
#   scripts/format.sh --all      formats every C++ file of the tree, in place,
#                                and records that the whole tree is formatted
#
# What is checked is set by .clang-format-since, one line:
#   <branch or commit>   the lines of *.cpp and *.hpp files changed since the
#              branch's merge base with it (committed or not; new files
#              whole): with "main", what a branch changes before it is
#              merged. Code older than the rule is left as it was written,
#              so the check holds before the tree is formatted.
#   all        every *.cpp and *.hpp file, whole: once --all formatted the
#              tree, in a commit of its own, nothing unformatted comes in.
# A branch name is looked up locally, then as origin/<name>; where neither
# exists (a checkout without history), only files that git does not know
# yet are checked, and the script says so.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fix
case "${1:-}" in
  --check) mode=check ;;
  --all) mode=all ;;
  "") ;;
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  *) echo "unknown option $1" >&2; exit 2 ;;
esac

format=$(command -v clang-format-14 || command -v clang-format || true)
format_diff=$(command -v clang-format-diff-14 || command -v clang-format-diff || true)
if [[ -z "$format" || -z "$format_diff" ]]; then
  echo "format: clang-format is not installed; run scripts/deps.sh" >&2
  exit 2
fi

# The C++ sources of the tree (vendored code excluded).
sources() {
  git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' ':!third_party/**'
}

if [[ "$mode" == all ]]; then
  sources | xargs -r -P "$(nproc)" -n 16 "$format" -i
  echo all >.clang-format-since
  echo "format: every C++ file formatted; .clang-format-since now says 'all' (commit both on their own)"
  exit 0
fi

since=$(tr -d '[:space:]' <.clang-format-since)

if [[ "$since" == all ]]; then
  if [[ "$mode" == fix ]]; then
    sources | xargs -r -P "$(nproc)" -n 16 "$format" -i
    exit 0
  fi
  bad=$(sources | xargs -r -P "$(nproc)" -n 16 "$format" --dry-run 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning:.*/\1/p' | sort -u)
  if [[ -n "$bad" ]]; then
    echo "format: not laid out as .clang-format says (scripts/format.sh fixes it):" >&2
    echo "$bad" >&2
    exit 1
  fi
  exit 0
fi

base=""
for ref in "$since" "origin/$since"; do
  if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
    base=$(git merge-base HEAD "$ref" || true)
    break
  fi
done
if [[ -z "$base" ]]; then
  echo "format: no commit '$since' (.clang-format-since) in this checkout: only new files are checked" >&2
fi

# The changed lines, as a diff against the base (the working tree included),
# plus every new file not yet known to git, whole.
changes=$(mktemp)
trap 'rm -f "$changes"' EXIT
if [[ -n "$base" ]]; then
  git diff -U0 --no-color --relative "$base" -- '*.cpp' '*.hpp' ':!third_party/**' >"$changes"
fi
while IFS= read -r f; do
  git diff -U0 --no-color --no-index /dev/null "$f" >>"$changes" || true
done < <(git ls-files --others --exclude-standard -- '*.cpp' '*.hpp' ':!third_party/**')

if [[ "$mode" == fix ]]; then
  "$format_diff" -p1 -i -binary "$format" <"$changes"
  exit 0
fi
out=$("$format_diff" -p1 -binary "$format" <"$changes")
if [[ -n "$out" ]]; then
  echo "$out"
  echo "format: the lines above are not laid out as .clang-format says; scripts/format.sh fixes them" >&2
  exit 1
fi
