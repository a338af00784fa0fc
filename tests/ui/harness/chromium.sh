#!/bin/bash
# Starts the page tests' chromium ($MUREL_CHROMIUM_BINARY) with every --disable-features list of the
# command line merged into one, plus the features below: chromium reads only the last list given,
# and the driver passes a list of its own.
#
# Disabled here: the browser's own address-bar popups. The headless browser keeps them loaded, out
# of sight, in a page of their own that draws without end (about two thirds of a core per browser,
# for as long as it runs); no page test uses the browser's own interface.
set -euo pipefail
off=WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup
args=()
for arg in "$@"; do
  case $arg in
    --disable-features=*) off=${arg#--disable-features=},$off ;;
    *) args+=("$arg") ;;
  esac
done
exec "${MUREL_CHROMIUM_BINARY:?}" "${args[@]}" "--disable-features=$off"
