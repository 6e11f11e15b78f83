#!/usr/bin/env bash
# Runs the README's commands, every one, in order and as written, on a fresh
# copy of the repository, and fails at the first that fails:
#   scripts/readme-commands.sh [--in-place] [DIR]   (default: build/readme-run)
# The commands are the README's ```sh blocks, read from the README each time,
# so that this cannot drift from it. DIR is emptied and receives the copy
# (DIR/qor: the files git tracks or would track, as they are in the working
# tree), one log per block (DIR/block-N.log) and the files the commands
# write. Each block starts from the top of the copy, as the README says, and
# all run in one bash, so that a block's `export` holds for the next ones.
#
# With --in-place the commands run in the repository itself instead of a
# copy, so that they use its build tree as it stands (scripts/test.sh runs
# them so, after its default build); the files they leave that git would
# track are removed afterwards, and their logs go to DIR as before.
#
# Where this differs from a reader's run, and why:
#  - scripts/test.sh is not run (this script is a stage of it); the build
#    the later commands need is run in its place:
#    scripts/build.sh default qorlab qorrerun qordumpview qorexamine.
#  - "/tmp/" in a command stands for DIR/tmp/, so that two runs on one
#    machine never share their dump directories.
#  - QOR_LARGE_PASSES=2: the large scenario, which the README marks as long
#    (about 9 minutes for its 50 passes), runs the same command with 2
#    passes; the README documents the variable.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
inPlace=0
if [[ ${1:-} == --in-place ]]; then
  inPlace=1
  shift
fi
dir=${1:-$root/build/readme-run}
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
case "$dir/" in
  "$root/"|"$root/qor/") echo "readme-commands: DIR must not be the repository itself" >&2; exit 2 ;;
esac

rm -rf "$dir/qor" "$dir/tmp" "$dir"/block-*.log
mkdir -p "$dir/tmp"
if ((inPlace)); then
  top=$root
  # What git would track before the run; whatever the commands add to it
  # is removed when they are done.
  untrackedBefore=$(cd "$root" && git ls-files --others --exclude-standard)
  cleanUp() {
    local f
    (cd "$root" && git ls-files --others --exclude-standard) | while IFS= read -r f; do
      grep -qxF -- "$f" <<<"$untrackedBefore" || rm -f -- "$root/$f"
    done
  }
  trap cleanUp EXIT
else
  top=$dir/qor
  mkdir -p "$top"
  # The fresh copy: what a clone of the next commit would hold.
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
     tar --null -T - -cf -) | tar -xf - -C "$top"
fi

# The blocks: name, first line in the README, and text.
blocks=()
lines=()
block=
start=0
in=0
n=0
while IFS= read -r line || [[ -n $line ]]; do
  n=$((n + 1))
  if ((in)); then
    if [[ $line == '```' ]]; then
      blocks+=("$block")
      lines+=("$start")
      in=0
    else
      block+="$line"$'\n'
    fi
  elif [[ $line == '```sh' ]]; then
    in=1
    block=
    start=$((n + 1))
  fi
done <"$top/README.md"
if ((in)); then
  echo "readme-commands: README.md: the block of line $start is not closed" >&2
  exit 1
fi
if ((${#blocks[@]} == 0)); then
  echo "readme-commands: README.md holds no \`\`\`sh block" >&2
  exit 1
fi

export QOR_LARGE_PASSES=2
for i in "${!blocks[@]}"; do
  text=${blocks[$i]//\/tmp\//$dir/tmp/}
  text=$(sed -E 's#^scripts/test\.sh\b.*#scripts/build.sh default qorlab qorrerun qordumpview qorexamine#' <<<"$text")
  printf '%s\n' "$text" >"$dir/block-$((i + 1)).sh"
done

# One bash for all blocks, so that a block's `export` holds for the next;
# each block starts at the top of the copy and logs into its own file, and
# the first command that fails ends the run. The runner's own names start
# with _readme_ so that no command of the README overwrites them.
printf '%s\n' "${lines[@]}" >"$dir/block-lines"
bash -euo pipefail -c '
  _readme_dir=$1 _readme_top=$2 _readme_count=$3 _readme_block=0
  mapfile -t _readme_lines <"$_readme_dir/block-lines"
  _readme_report() {
    local status=$?
    ((status == 0)) && return
    echo "readme-commands: README block $_readme_block (line ${_readme_lines[_readme_block - 1]}) failed" \
      "with status $status after $SECONDS s:" >&2
    sed "s/^/    /" "$_readme_dir/block-$_readme_block.sh" >&2
    echo "  its last lines (all in $_readme_dir/block-$_readme_block.log):" >&2
    tail -n 40 "$_readme_dir/block-$_readme_block.log" | sed "s/^/    /" >&2
  }
  trap _readme_report EXIT
  for ((_readme_block = 1; _readme_block <= _readme_count; _readme_block++)); do
    echo "== README block $_readme_block (line ${_readme_lines[_readme_block - 1]})"
    SECONDS=0
    cd "$_readme_top"
    source "$_readme_dir/block-$_readme_block.sh" >"$_readme_dir/block-$_readme_block.log" 2>&1
    echo "   done in $SECONDS s"
  done
' readme-commands "$dir" "$top" "${#blocks[@]}"
echo "readme-commands: all ${#blocks[@]} blocks of README.md ran"
