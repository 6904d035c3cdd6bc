#!/bin/sh
# Fails when the programs' code starts a thread other than through task::Start, where running out
# of threads would be an exception instead of an error value. Tests and test/ libraries may.
cd "$(dirname "$0")/../.." || exit 2
found=$(grep -rnE 'std::j?thread([[:space:]]+[A-Za-z_][A-Za-z0-9_]*)?[[:space:]]*[({][^)}]|std::async' \
  --include='*.cc' --include='*.h' cmd pkg protocols tools verify waitFor | grep -v -e '^pkg/task/' -e '_test\.cc:')
[ -z "$found" ] && exit 0
echo "threads started outside task::Start:"
echo "$found"
exit 1
