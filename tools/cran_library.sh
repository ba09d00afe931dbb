#!/bin/sh
# A private library of the newest CRAN releases of the packages named (by
# default terra, future and future.apply) and everything they need beyond
# R's own packages, for testing against what users install from CRAN.
#
# Each package is built once per CRAN version into a folder of its own,
#   ~/.cache/ombrelux/cran/R-<major.minor>/<package>_<version>/<package>
# and reused while CRAN has the same version; a folder appears only when its
# install is complete. Prints the folders, joined by ":", for R_LIBS.
#
# Usage: tools/cran_library.sh [package ...]
# Environment: OMBRELUX_CACHE (default ~/.cache/ombrelux), CRAN (the mirror),
#   NCPUS (parallel compile jobs, default 8).
set -eu
cache=${OMBRELUX_CACHE:-$HOME/.cache/ombrelux}
[ $# -gt 0 ] || set -- terra future future.apply
mkdir -p "$cache/cran"
# The GDAL, GEOS, PROJ and SQLite headers terra compiles against.
sh "$(dirname "$0")/deps.sh" cran >&2
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# Only R's own library is visible besides the cache, so no Debian package
# stands in for a CRAN one (Debian's Rcpp 1.0.10 cannot compile terra 1.9).
R_LIBS_SITE=/nonexistent R_LIBS_USER=/nonexistent R_LIBS= \
OMBRELUX_CRAN_ROOT="$cache/cran" OMBRELUX_CRAN_LIBS_OUT="$out" \
Rscript --vanilla - "$@" <<'EOF' >&2
wanted <- commandArgs(trailingOnly = TRUE)
repos <- c(CRAN = Sys.getenv("CRAN", "https://cloud.r-project.org"))
root <- file.path(Sys.getenv("OMBRELUX_CRAN_ROOT"),
                  paste0("R-", R.version$major, ".",
                         sub("\\..*", "", R.version$minor)))
dir.create(root, showWarnings = FALSE, recursive = TRUE)
db <- utils::available.packages(repos = repos)
own <- rownames(utils::installed.packages(.Library))
deps <- tools::package_dependencies(wanted, db,
                                    which = c("Depends", "Imports", "LinkingTo"),
                                    recursive = TRUE)
needed <- setdiff(unique(c(wanted, unlist(deps))), c(own, "R"))

# Dependencies first, so each package builds against the cached ones.
order <- character(0)
while (length(needed) > 0L) {
  direct <- tools::package_dependencies(needed, db,
                                        which = c("Depends", "Imports", "LinkingTo"))
  ready <- needed[vapply(direct, function(d) all(d %in% c(order, own, "R")),
                         logical(1))]
  if (length(ready) == 0L) stop("circular dependencies among ", toString(needed))
  order <- c(order, ready)
  needed <- setdiff(needed, ready)
}

folders <- character(0)
for (pkg in order) {
  folder <- file.path(root, paste0(pkg, "_", db[pkg, "Version"]))
  if (!dir.exists(folder)) {
    message("cran_library: building ", pkg, " ", db[pkg, "Version"])
    tmp <- tempfile(paste0(".", pkg, "-incomplete-"), root)
    dir.create(tmp)
    .libPaths(c(tmp, folders))
    utils::install.packages(pkg, lib = tmp, repos = repos, dependencies = FALSE,
                            Ncpus = as.integer(Sys.getenv("NCPUS", "8")),
                            quiet = TRUE)
    if (!dir.exists(file.path(tmp, pkg))) {
      unlink(tmp, recursive = TRUE)
      stop("installing ", pkg, " from CRAN failed")
    }
    file.rename(tmp, folder)
  }
  folders <- c(folders, folder)
}
writeLines(paste(folders, collapse = ":"), Sys.getenv("OMBRELUX_CRAN_LIBS_OUT"))
EOF
cat "$out"
