#!/bin/sh
# Every text in the template made from the sources has a translation in
# every language, none of them fuzzy, and each catalog compiles cleanly.
# Usage: po_complete.sh TEMPLATE PO_DIR
set -eu
pot=$1
po_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-po.XXXXXX")
trap 'rm -rf "$work"' EXIT

# "0 translated messages, 62 untranslated messages."
total=$(LC_ALL=C msgfmt --statistics -o /dev/null "$pot" 2>&1 | sed -n 's/.* \([0-9]*\) untranslated message.*/\1/p')
if [ -z "$total" ] || [ "$total" -eq 0 ]; then
  echo "FAIL: the template $pot holds no texts" >&2
  exit 1
fi

status=0
for lang in $(grep -v '^#' "$po_dir/LINGUAS"); do
  msgmerge --quiet --no-fuzzy-matching "$po_dir/$lang.po" "$pot" -o "$work/$lang.po"
  stats=$(LC_ALL=C msgfmt --check --statistics -o /dev/null "$work/$lang.po" 2>&1) || status=1
  if [ "$stats" != "$total translated messages." ]; then
    echo "FAIL: $lang: $stats (the template has $total texts); not translated:" >&2
    msgattrib --untranslated --no-obsolete --no-location "$work/$lang.po" | sed -n '/^msgid/,/^msgstr/p' >&2
    msgattrib --only-fuzzy --no-obsolete --no-location "$work/$lang.po" | sed -n '/^msgid/,/^msgstr/p' >&2
    status=1
  fi
done
[ $status -ne 0 ] || echo "PASS: every language translates all $total texts"
exit $status
