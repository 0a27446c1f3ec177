#!/bin/sh
# Every text in the template made from the sources has a translation in
# every language, none of them fuzzy, and each catalog compiles cleanly.
# Usage: po_complete.sh TEMPLATE PO_DIR
set -eu
pot=$1
po_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-po.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
total=$(msgattrib --no-obsolete "$pot" | grep -c '^msgid ' || true)
for lang in $(grep -v '^#' "$po_dir/LINGUAS"); do
  msgmerge --quiet --no-fuzzy-matching "$po_dir/$lang.po" "$pot" -o "$work/$lang.po"
  msgattrib --untranslated --no-obsolete "$work/$lang.po" | grep '^msgid ' | grep -vx 'msgid ""' \
    > "$work/missing" || true
  msgattrib --only-fuzzy --no-obsolete "$work/$lang.po" | grep '^msgid ' | grep -vx 'msgid ""' \
    >> "$work/missing" || true
  if [ -s "$work/missing" ]; then
    echo "FAIL: $lang lacks translations for:" >&2
    cat "$work/missing" >&2
    status=1
  fi
  msgfmt --check -o /dev/null "$work/$lang.po" || status=1
done
[ "$total" -gt 1 ] || { echo "FAIL: the template $pot holds no texts" >&2; status=1; }
[ $status -ne 0 ] || echo "PASS: every language translates all $((total - 1)) texts"
exit $status
