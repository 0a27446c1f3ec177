#!/bin/sh
# make_locale.sh NAME DIR: the locale NAME.UTF-8 (NAME as de_DE) made in DIR,
# where programs started with LOCPATH=DIR find it. The system's own locales
# are left as they are.
set -eu
source=/usr/share/i18n/locales/$1
if [ ! -f "$source" ]; then
  echo "make_locale.sh: $source is missing: the tests of translations need Debian's" \
       "locales package (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
mkdir -p "$2"
rm -rf "$2/$1.UTF-8.new"
# Status 1 means warnings only, and the locale was made.
localedef -i "$1" -f UTF-8 "$2/$1.UTF-8.new" || [ $? -eq 1 ]
rm -rf "$2/$1.UTF-8"
mv "$2/$1.UTF-8.new" "$2/$1.UTF-8"
