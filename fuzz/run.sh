#!/usr/bin/env bash
# A short bounded run of every fuzz target, seeded with the document fixtures. Any crash,
# leak of memory past the limit or hang fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-4}
out=build/fuzz
pids=()
mkdir -p "$out/logs"
for target in "$out"/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  case "$name" in
    fuzz_docx) cp tests/fixtures/docs/*.docx "$corpus"/ ;;
    fuzz_xlsx) cp tests/fixtures/docs/*.xlsx "$corpus"/ ;;
    fuzz_ods) cp tests/fixtures/docs/*.ods "$corpus"/ ;;
    fuzz_pptx) cp tests/fixtures/docs/*.pptx "$corpus"/ ;;
    fuzz_odt) cp tests/fixtures/docs/*.odt tests/fixtures/docs/*.odp "$corpus"/ ;;
    fuzz_doc) cp tests/fixtures/docs/*.doc "$corpus"/ ;;
    fuzz_image) cp tests/fixtures/docs/images/* "$corpus"/ ;;
  esac
  ASAN_OPTIONS=detect_leaks=0 "$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    "$corpus" > "$out/logs/$name.log" 2>&1 &
  pids+=("$!:$name")
done
status=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; name=${entry#*:}
  if ! wait "$pid"; then
    echo "fuzz: $name failed"; tail -40 "$out/logs/$name.log"; status=1
  fi
done
[ $status -eq 0 ] && echo "fuzz: every target ran ${secs}s without a crash"
exit $status
