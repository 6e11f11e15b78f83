#!/usr/bin/env bash
# Runs the README's commands, every one, in order and as written, on a fresh
# copy of the repository, and fails at the first that fails; then checks
# what the README quotes of their output (below):
#   scripts/readme-commands.sh [--in-place] [DIR]   (default: build/readme-run)
# It needs the default build's programs (it runs scripts/build.sh default for
# them, as the README's set-up does). The commands are the README's ```sh
# blocks, read from the README each time, so that this cannot drift from it.
# DIR is emptied and receives the copy (DIR/qor: the files git tracks or would
# track, as they are in the working tree), one log per block (DIR/block-N.log,
# or DIR/NAME.log for a block a marker names) and the files the commands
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
#
# Then it checks that every output line the README quotes from these runs is
# one they printed, figures included, and fails naming each that is not, with
# the line the run printed nearest to it. Markers in the README, HTML comments
# that do not show where it is read, tie a quote to the run it comes from:
#
#   <!-- readme-run NAME -->         on the line before a ```sh block: the
#                                    block's log is DIR/NAME.log (the others'
#                                    stay DIR/block-N.log).
#   <!-- readme-run NAME             a run the text tells in words ("-v 14
#   command ...                      -c 12000 -d s" on the dump above), with
#   -->                              the commands it stands for; it runs in
#                                    its place among the blocks, as a block
#                                    does, and logs to DIR/NAME.log.
#   <!-- readme-output NAME -->      alone on the line before a ``` block:
#                                    each line of the block is a whole line
#                                    of NAME's log. Alone on a line before
#                                    other text: the run that the <!--out-->
#                                    markers after it quote, up to the next
#                                    heading or marker. Within a line, right
#                                    before a `code span`: that span is part
#                                    of one line of NAME's log (white space
#                                    counted as one blank, as the span reads).
#   <!--out-->`code span`            the span is part of one line of the log
#                                    of the run the last marker alone on its
#                                    line named.
# NAME's log is DIR/NAME.log, that of a marked block or run, or else a log
# that a command wrote as /tmp/NAME.log (DIR/tmp/NAME.log): a marked run of
# several commands may log each to a file of its own.
#
# In a quote, "..." and a <word> in angle brackets (<seconds>, <path>) stand
# for any text: they quote a line's form, where a figure (real time, a path)
# differs from run to run. Every other character is matched as written, so a
# quote changed by one digit fails. Quotes of a message's form with names of
# no run of the README (h1, vm1) are left unmarked: the tests check those.
#
#   scripts/readme-commands.sh --check [DIR]
# checks the quotes of README.md against the logs a former run left in DIR,
# running nothing: to re-check after editing the README, or after a merge
# whose runs were made already.
#
# To run it alone, quickly, on a tree whose default build is made
# (scripts/build.sh default): scripts/readme-commands.sh --in-place, as
# scripts/test.sh does (about half a minute); without --in-place the copy
# builds its own programs first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
inPlace=0
checkOnly=0
if [[ ${1:-} == --in-place ]]; then
  inPlace=1
  shift
elif [[ ${1:-} == --check ]]; then
  checkOnly=1
  shift
fi
dir=${1:-$root/build/readme-run}
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
case "$dir/" in
  "$root/"|"$root/qor/") echo "readme-commands: DIR must not be the repository itself" >&2; exit 2 ;;
esac

# The quotes of README.md ($1) tied to a run, one a line: its README line,
# the run's name, "line" (a whole line of a quoted block) or "part" (a code
# span, part of a line), and the text.
listQuotes() {
  awk '
    function fail(msg) { printf "readme-commands: README.md line %d: %s\n", NR, msg >"/dev/stderr"; bad = 1 }
    # The quotes of one line (from its start, or from where a span that
    # began on an earlier line ended), in order.
    function scan(line,    at, mark, name, rest, shut, m1, m2) {
      while (1) {
        m1 = index(line, "<!-- readme-output ")
        m2 = index(line, "<!--out-->")
        if (m1 == 0 && m2 == 0) return
        if (m1 > 0 && (m2 == 0 || m1 < m2)) {
          rest = substr(line, m1 + 19)
          shut = index(rest, " -->")
          if (shut == 0) { fail("a readme-output marker is not closed on its line"); return }
          name = substr(rest, 1, shut - 1)
          rest = substr(rest, shut + 4)
        } else {
          if (region == "") { fail("<!--out--> with no readme-output marker of a run before it in its section"); return }
          name = region
          rest = substr(line, m2 + 10)
        }
        if (substr(rest, 1, 1) != "`") { fail("the quote marker of run " name " is not followed by a `code span`"); return }
        rest = substr(rest, 2)
        shut = index(rest, "`")
        if (shut == 0) { inSpan = 1; spanName = name; spanLine = NR; spanText = rest; return }
        print NR "\t" name "\tpart\t" substr(rest, 1, shut - 1)
        line = substr(rest, shut + 1)
      }
    }
    # A span in progress: its name, its README line and its text so far.
    inSpan {
      i = index($0, "`")
      if (i == 0) { spanText = spanText " " $0; next }
      spanText = spanText " " substr($0, 1, i - 1)
      print spanLine "\t" spanName "\tpart\t" spanText
      inSpan = 0
      scan(substr($0, i + 1))
      next
    }
    inBlock {
      if ($0 == "```") { inBlock = 0; next }
      print NR "\t" blockName "\tline\t" $0
      next
    }
    # A marker alone on its line: of the ``` block that follows, else of
    # the <!--out--> spans up to the next heading or marker.
    pending != "" {
      name = pending
      pending = ""
      if ($0 == "```") { blockName = name; inBlock = 1; next }
      region = name
    }
    /^#/ { region = "" }
    /^<!-- readme-output [A-Za-z0-9_-]+ -->$/ { pending = $3; next }
    # Markdown reads a line that starts with "<!--" as HTML, up to its end.
    /^[ \t]*(<!-- readme-output |<!--out-->)/ {
      fail("a quote marker starts its line, which Markdown then shows as HTML: put a word of the text before it")
    }
    { scan($0) }
    END {
      if (inSpan) { NR = spanLine; fail("the quoted span is not closed") }
      exit bad
    }
  ' "$1"
}

# Checks the quotes (listQuotes' lines, in $1) against the logs in $dir:
# prints each quote that its run did not print, with the line the run
# printed nearest to it, and fails when there is one.
checkQuotes() {
  local quotes=$1 name failed=0
  for name in $(cut -f2 "$quotes" | sort -u); do
    local log=$dir/$name.log
    [[ -f $log ]] || log=$dir/tmp/$name.log
    if [[ ! -f $log ]]; then
      echo "readme-commands: README.md line(s) $(awk -F '\t' -v n="$name" '$2 == n { printf "%s%s", s, $1; s = ", " }' "$quotes")" \
        "quote the run $name, which has no log ($dir/$name.log," \
        "or $log that a command wrote as /tmp/$name.log): no readme-run marker names it, or it did not run" >&2
      failed=1
      continue
    fi
    awk -F '\t' -v name="$name" -v logFile="$log" '
      # The regular expression of a quote: its text as written, "..." and
      # <word> standing for any text, runs of blanks for one.
      function pattern(text,    out, c, i, n, word) {
        out = ""
        n = length(text)
        for (i = 1; i <= n; i++) {
          c = substr(text, i, 1)
          if (substr(text, i, 3) == "...") { out = out ".*"; i += 2; continue }
          if (c == "<" && match(substr(text, i), /^<[A-Za-z0-9 _-]+>/)) {
            out = out ".*"; i += RLENGTH - 1; continue
          }
          if (c ~ /[][\\^$.|()*+?{}\/]/) { out = out "\\" c; continue }
          out = out c
        }
        return out
      }
      function squeeze(text) { gsub(/[ \t]+/, " ", text); sub(/^ /, "", text); sub(/ $/, "", text); return text }
      # The longest start of the quote, up to its first wildcard, found in
      # the line: how near the line comes to it.
      function nearness(literal, text,    lo, hi, mid) {
        lo = 0; hi = length(literal)
        while (lo < hi) {
          mid = int((lo + hi + 1) / 2)
          if (index(text, substr(literal, 1, mid)) > 0) lo = mid; else hi = mid - 1
        }
        return lo
      }
      $2 == name {
        n++
        where[n] = $1; kind[n] = $3
        text[n] = $3 == "line" ? $4 : squeeze($4)
        re[n] = $3 == "line" ? "^" pattern(text[n]) "$" : pattern(text[n])
        literal[n] = text[n]
        sub(/(\.\.\.|<[A-Za-z0-9 _-]+>).*/, "", literal[n])
      }
      END {
        if (n == 0) exit 0
        while ((getline raw < logFile) > 0) {
          lines++
          sq = squeeze(raw)
          for (i = 1; i <= n; i++) {
            if (found[i]) continue
            if (kind[i] == "line" ? raw ~ re[i] : sq ~ re[i]) { found[i] = 1; continue }
            score = nearness(literal[i], kind[i] == "line" ? raw : sq)
            if (score > best[i]) { best[i] = score; nearest[i] = raw }
          }
        }
        bad = 0
        for (i = 1; i <= n; i++) {
          if (found[i]) continue
          bad++
          printf "readme-commands: README.md line %s: run %s printed %s (its log: %s):\n    %s\n", \
            where[i], name, kind[i] == "line" ? "no such line" : "no line holding this", logFile, text[i] >"/dev/stderr"
          if (best[i] > 0)
            printf "  the line it printed nearest to it:\n    %s\n", nearest[i] >"/dev/stderr"
          else
            printf "  it printed no line near it (%d lines)\n", lines >"/dev/stderr"
        }
        exit bad > 0
      }
    ' "$quotes" || failed=1
  done
  return $failed
}

if ((checkOnly)); then
  listQuotes "$root/README.md" >"$dir/quotes.tsv"
  if checkQuotes "$dir/quotes.tsv"; then
    echo "readme-commands: all $(wc -l <"$dir/quotes.tsv") quotes of README.md are what their runs printed"
    exit 0
  fi
  exit 1
fi

rm -rf "$dir/qor" "$dir/tmp" "$dir"/*.log "$dir/quotes.tsv"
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

# The blocks: first line in the README, text and log (the log of a block a
# readme-run marker names, or of a run a marker holds, is DIR/NAME.log).
blocks=()
lines=()
logs=()
block=
start=0
in=0
n=0
named=
namedAt=0
hidden=
while IFS= read -r line || [[ -n $line ]]; do
  n=$((n + 1))
  if ((in)); then
    if [[ $line == "$end" ]]; then
      blocks+=("$block")
      lines+=("$start")
      logs+=("${named:-block-$((${#blocks[@]}))}.log")
      in=0
      named=
    else
      block+="$line"$'\n'
    fi
  elif [[ -n $named && $namedAt == $((n - 1)) && $line == '```sh' ]]; then
    in=1 end='```' block= start=$((n + 1))
  elif [[ -n $named ]]; then
    echo "readme-commands: README.md line $namedAt: the readme-run marker of $named stands before no \`\`\`sh block" >&2
    exit 1
  elif [[ $line =~ ^'<!-- readme-run '([A-Za-z0-9_-]+)' -->'$ ]]; then
    named=${BASH_REMATCH[1]} namedAt=$n
  elif [[ $line =~ ^'<!-- readme-run '([A-Za-z0-9_-]+)$ ]]; then
    named=${BASH_REMATCH[1]} in=1 end='-->' block= start=$((n + 1))
  elif [[ $line == '```sh' ]]; then
    in=1 end='```' block= start=$((n + 1))
  fi
done <"$top/README.md"
if ((in)); then
  echo "readme-commands: README.md: the block of line $start is not closed" >&2
  exit 1
fi
if [[ -n $named ]]; then
  echo "readme-commands: README.md line $namedAt: the readme-run marker of $named stands before no \`\`\`sh block" >&2
  exit 1
fi
if [[ -n $(printf '%s\n' "${logs[@]}" | sort | uniq -d) ]]; then
  echo "readme-commands: README.md: two readme-run markers name one run:" $(printf '%s\n' "${logs[@]}" | sort | uniq -d) >&2
  exit 1
fi
listQuotes "$top/README.md" >"$dir/quotes.tsv"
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
printf '%s\n' "${logs[@]}" >"$dir/block-logs"
bash -euo pipefail -c '
  _readme_dir=$1 _readme_top=$2 _readme_count=$3 _readme_block=0
  mapfile -t _readme_lines <"$_readme_dir/block-lines"
  mapfile -t _readme_logs <"$_readme_dir/block-logs"
  _readme_report() {
    local status=$?
    ((status == 0)) && return
    local log=$_readme_dir/${_readme_logs[_readme_block - 1]}
    echo "readme-commands: README block $_readme_block (line ${_readme_lines[_readme_block - 1]}) failed" \
      "with status $status after $SECONDS s:" >&2
    sed "s/^/    /" "$_readme_dir/block-$_readme_block.sh" >&2
    echo "  its last lines (all in $log):" >&2
    tail -n 40 "$log" | sed "s/^/    /" >&2
  }
  trap _readme_report EXIT
  for ((_readme_block = 1; _readme_block <= _readme_count; _readme_block++)); do
    echo "== README block $_readme_block (line ${_readme_lines[_readme_block - 1]}," \
      "${_readme_logs[_readme_block - 1]})"
    SECONDS=0
    cd "$_readme_top"
    source "$_readme_dir/block-$_readme_block.sh" >"$_readme_dir/${_readme_logs[_readme_block - 1]}" 2>&1
    echo "   done in $SECONDS s"
  done
' readme-commands "$dir" "$top" "${#blocks[@]}"
echo "readme-commands: all ${#blocks[@]} blocks of README.md ran"
checkQuotes "$dir/quotes.tsv"
echo "readme-commands: all $(wc -l <"$dir/quotes.tsv") quotes of README.md are what their runs printed"
