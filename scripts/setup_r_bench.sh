#!/usr/bin/env bash
# Installs what bench/bench_fit_reference.py needs of R when it is missing: R
# itself and the jsonlite package, both as Debian packages. Not needed for
# building or testing tembrel; when it cannot install them, the bench runs
# without R's fits and says so.
set -uo pipefail

need=()
command -v Rscript >/dev/null 2>&1 || need+=(r-base-core)
if [ ${#need[@]} -gt 0 ] || ! Rscript -e 'library(jsonlite)' >/dev/null 2>&1; then
  need+=(r-cran-jsonlite)
fi
[ ${#need[@]} -eq 0 ] && exit 0

echo "setup-r: installing Debian packages: ${need[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if ! { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
       $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"; }; then
  echo "setup-r: could not install ${need[*]}; the reference bench will skip R"
fi
exit 0
