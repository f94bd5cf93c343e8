#!/usr/bin/env bash
# One inbox pass with 5 requests the signer agreed to on his phone, against the workflow server's
# double over HTTPS: the pass's duration, the connections and TLS handshakes the double counted,
# and how soon the loop's expiry check (due during the pass) is served after it.
#   bench/inbox/run.sh [build-dir] [requests]     (default build/linux, 5)
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_prepare bench_inbox inbox "${1:-}"
"$build/bench/inbox/bench_inbox" "${2:-5}" --gtest_brief=1
