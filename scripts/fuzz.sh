#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]    (default 60 s, every target)
# Seeds come from each target's corpus folder in the tree; what a run finds
# goes to build-fuzz/corpus/<target> and crashes to build-fuzz/artifacts/<target>.
# Exits non-zero when any target fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DFUZZ=ON >/dev/null
mapfile -t lines < <(grep -v '^$' build-fuzz/fuzz_targets.txt)
wanted=" $* "
names=()
for l in "${lines[@]}"; do
  read -r name _ _ <<<"$l"
  [ $# -eq 0 ] || [[ $wanted == *" $name "* ]] && names+=("$name")
done
((${#names[@]})) || { echo "fuzz.sh: no such target" >&2; exit 2; }
cmake --build build-fuzz -j "$(nproc)" --target "${names[@]}"

failed=()
for l in "${lines[@]}"; do
  read -r name binary rss corpus <<<"$l"
  [[ " ${names[*]} " == *" $name "* ]] || continue
  work=build-fuzz/corpus/$name artifacts=build-fuzz/artifacts/$name
  mkdir -p "$work" "$artifacts"
  seeds=()
  [ -n "${corpus:-}" ] && [ -d "$corpus" ] && seeds=("$corpus")
  echo "fuzz.sh: $name for ${seconds}s" >&2
  # The quarantine of freed memory counts towards the memory limit: keep it
  # well below a small limit.
  quarantine=$((rss / 8))
  if ! ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=$quarantine} UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$binary" "$work" "${seeds[@]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb="$rss" -max_len=65536 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 >"build-fuzz/$name.log" 2>&1; then
    failed+=("$name")
    tail -n 30 "build-fuzz/$name.log" >&2
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "build-fuzz/$name.log" | tail -n 2 >&2 || true
done
if ((${#failed[@]})); then
  echo "fuzz.sh: failed: ${failed[*]}" >&2
  exit 1
fi
