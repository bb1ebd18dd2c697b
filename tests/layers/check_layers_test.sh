#!/usr/bin/env bash
# The layer check on a two-file fixture: the clean tree passes; the same tree with an upward
# include planted in its lower room fails and names the offending line.
# Usage: tests/layers/check_layers_test.sh <checkout>
set -euo pipefail
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$top/tests/layers/fixture/." "$work/"

if ! out=$("$top/scripts/check-layers.sh" "$work" 2>&1); then
  echo "FAIL: the clean fixture was refused:"; echo "$out"; exit 1
fi

echo '#include "core/net/hv_high.h"' >> "$work/core/runtime/hv_low.h"
if out=$("$top/scripts/check-layers.sh" "$work" 2>&1); then
  echo "FAIL: an upward include passed:"; echo "$out"; exit 1
fi
want='core/runtime/hv_low.h:4: includes core/net/hv_high.h'
if ! grep -qF "$want" <<<"$out"; then
  echo "FAIL: the report does not name '$want':"; echo "$out"; exit 1
fi
echo "PASS"
