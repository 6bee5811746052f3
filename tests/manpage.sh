#!/bin/sh
# Lints the configured manual page (no warning allowed) and renders it once.
# Exit 77 (skipped) without mandoc.
# usage: manpage.sh PAGE
set -eu
command -v mandoc >/dev/null || { echo "skipped: mandoc is not installed"; exit 77; }
mandoc -T lint -W warning "$1"
mandoc -T utf8 "$1" >/dev/null
echo "$1: lint clean, renders"
