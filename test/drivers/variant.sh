#!/usr/bin/env bash
# Runs the C++ and JavaScript suites against another build of the addon, in a copy of the work
# tree so that every test, index.js included, loads that build.
# Usage: test/drivers/variant.sh asan
#   asan   clang, -fsanitize=address,undefined; node runs with clang's ASan runtime preloaded and
#          LeakSanitizer on, so instances alive at worker and process exit must be freed too
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
variant=${1:?asan}
tree="$root/build-variant-$variant"

mkdir -p "$tree"
# Tracked and new files as they are now; build folders and node_modules stay behind. The copy's
# own files go first, so that one deleted or moved here is not built there from an earlier copy;
# its build folder stays, for an incremental build.
find "$tree" -mindepth 1 -maxdepth 1 ! -name build ! -name node_modules -exec rm -rf {} +
git ls-files -z --cached --others --exclude-standard | grep -zv '^node_modules/' |
  tar --null -T - -cf - | tar -C "$tree" -xf -
ln -sfn "$root/node_modules" "$tree/node_modules"
cd "$tree"

env_run=()
case "$variant" in
  asan)
    cxx=${CXX_ASAN:-clang++-16}
    CXX=$cxx node scripts/build.js --tests -DGIF_SANITIZE=address,undefined >/dev/null
    runtime=$("$cxx" -print-file-name=libclang_rt.asan-x86_64.so)
    [[ -f $runtime ]] || { echo "no ASan runtime at $runtime" >&2; exit 1; }
    logs="$tree/sanitizer-logs"
    rm -rf "$logs" && mkdir -p "$logs"
    # Every process the suite starts inherits the runtime: node, and the compilers of the
    # copy-fallback build too. Errors abort the process that meets them. Leaks do not change
    # exit codes: node and the compilers leave some of their own memory at exit, so the reports
    # are read afterwards and only leaks that pass through the addon count.
    # intercept_tls_get_addr=0: clang 16's runtime takes a dynamic TLS block (the addon's
    # thread_local, in a module loaded with dlopen) that malloc placed 16 bytes past a page
    # boundary for a glibc 2.19 block with a header, reads the allocator's chunk header as its
    # bounds, and LeakSanitizer's tracer then scans that bogus range and dies of SIGSEGV
    # ("Tracer caught signal 11", about one run in 40 to 90 of render.test.js, which loads two
    # builds of the addon). Without the interceptor the blocks are still scanned, as heap chunks
    # that each thread's dtv points to.
    # The release build of the work tree, when there is one, stands for another build of the
    # addon loaded beside this one (test/js/copies.test.js).
    other=()
    [[ -f $root/build/gif_addon.node ]] && other=("GIF_OTHER_ADDON=$root/build/gif_addon.node")
    env_run=(env "LD_PRELOAD=$runtime" "${other[@]}"
      "ASAN_OPTIONS=detect_leaks=1:exitcode=0:abort_on_error=1:allocator_may_return_null=1:intercept_tls_get_addr=0:log_path=$logs/report"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    ;;
  *)
    echo "unknown variant $variant" >&2
    exit 2
    ;;
esac

ctest --test-dir build --output-on-failure -j"$(nproc)" >"$tree/ctest.log" ||
  { cat "$tree/ctest.log"; exit 1; }
grep -E 'tests passed|tests failed' "$tree/ctest.log"
status=0
tests=()
for file in test/js/*.test.js; do
  # The TypeScript check loads no native code, and LeakSanitizer's scan of the compiler's heap
  # at its exit alone outlasts the test's time limit.
  [[ $variant == asan && $file == test/js/types.test.js ]] && continue
  tests+=("$file")
done
"${env_run[@]}" node --test "${tests[@]}" || status=$?

if [[ $variant == asan ]]; then
  shopt -s nullglob
  reports=("$logs"/report.*)
  errors=$(grep -l -E 'ERROR: AddressSanitizer|runtime error:|LeakSanitizer has encountered a fatal error' \
    "${reports[@]}" /dev/null || true)
  # A leak report is one paragraph; it counts when a frame of it lies in the addon.
  ours=$(awk 'BEGIN { RS = "" } /(Direct|Indirect) leak/ && /gif_addon\.node|gif::/' \
    "${reports[@]}" /dev/null)
  leaking=$(grep -l -E '(Direct|Indirect) leak' "${reports[@]}" /dev/null | wc -l || true)
  echo "sanitizer reports: ${#reports[@]} processes; $leaking with leaks of node's or the compilers' own"
  if [[ -n $errors ]]; then
    echo "AddressSanitizer, UBSan or LeakSanitizer errors:" && cat $errors
    status=1
  fi
  if [[ -n $ours ]]; then
    echo "leaks through the addon:" && echo "$ours"
    status=1
  fi
fi
exit "$status"
