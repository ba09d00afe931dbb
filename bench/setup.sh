#!/bin/sh
# Installs the benchmark's peers (matrixStats, terra, fields, bench) from
# Debian when R cannot load them. They stay out of the package's
# dependencies: only bench/ uses them.
set -eu
missing=$(Rscript -e 'debs <- c(matrixStats = "r-cran-matrixstats", terra = "r-cran-terra",
                                fields = "r-cran-fields", bench = "r-cran-bench")
  ok <- vapply(names(debs), requireNamespace, logical(1), quietly = TRUE)
  cat(debs[!ok])')
[ -z "$missing" ] && exit 0
echo "bench/setup.sh: installing $missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
