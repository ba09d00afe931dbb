#!/bin/sh
# What the developer commands need from Debian, in one list. For the groups
# named on the command line it installs what is missing (as root, through
# apt-get) or, run by another user, says in one line what is missing and
# the command that installs it.
#   sh tools/deps.sh GROUP...    groups: testthat native check valgrind fuzz bench
#                                cran (headers CRAN's terra compiles against)
#                                cluster (a one-machine Slurm, tools/local_slurm.sh)
#   sh tools/deps.sh all         every package in the list (CI)
# A package counts as present when its probe finds it, so one installed some
# other way (from CRAN into a user library, a source build) counts too.
set -eu
RSCRIPT=${RSCRIPT:-Rscript}

# One line a package: Debian name, probe, the groups that need it. A group
# marked "?" runs without the package, with the tests that use it skipped.
# Probes: cmd:NAME a command on PATH, r:NAME an R package R finds installed,
# file:PATH a file, deb a Debian package dpkg has installed.
list='
cmake                cmd:cmake                        native
libgtest-dev         file:/usr/include/gtest/gtest.h  native
clang-14             cmd:clang++-14                   fuzz
libclang-rt-14-dev   deb                              fuzz
valgrind             cmd:valgrind                     valgrind
r-cran-testthat      r:testthat                       testthat check
r-cran-terra         r:terra                          testthat? check bench
r-cran-future        r:future                         testthat? check
r-cran-future.apply  r:future.apply                   testthat? check
r-cran-fields        r:fields                         testthat? check bench
r-cran-bit64         r:bit64                          testthat? check
r-cran-sf            r:sf                             testthat? check
r-cran-ncdf4         r:ncdf4                          testthat? check
cdo                  cmd:cdo                          testthat?
python3-xarray       file:/usr/lib/python3/dist-packages/xarray/__init__.py testthat?
python3-netcdf4      file:/usr/lib/python3/dist-packages/netCDF4/__init__.py testthat?
r-cran-withr         r:withr                          testthat check
r-cran-knitr         r:knitr                          check
r-cran-rmarkdown     r:rmarkdown                      check
pandoc               cmd:pandoc                       check
qpdf                 cmd:qpdf                         check
libgdal-dev          file:/usr/include/gdal/gdal.h    cran
libgeos-dev          file:/usr/include/geos_c.h       cran
libproj-dev          file:/usr/include/proj.h         cran
libsqlite3-dev       file:/usr/include/sqlite3.h      cran
r-cran-matrixstats   r:matrixStats                    bench
r-cran-bench         r:bench                          bench
slurm-wlm            cmd:slurmctld                    cluster
munge                cmd:munged                       cluster
r-cran-batchtools    r:batchtools                     cluster check
r-cran-future.batchtools r:future.batchtools          cluster check
'

[ $# -gt 0 ] || { echo "usage: sh tools/deps.sh GROUP... | all" >&2; exit 2; }
groups=" $* "

# Prints "name probe required|optional" for every package a named group
# needs; a package that any of them needs outright is required.
wanted() {
  echo "$list" | while read -r deb probe needed_by; do
    [ -n "$deb" ] || continue
    need=""
    for group in $needed_by; do
      case "$groups" in
        *" all "* | *" ${group%\?} "*)
          case $group in
            *\?) need=${need:-optional} ;;
            *) need=required ;;
          esac ;;
      esac
    done
    [ -z "$need" ] || echo "$deb $probe $need"
  done
}

# Reads the lines wanted() prints and prints "name required|optional" for
# each package that is missing; one R process asks about all R packages.
missing() {
  r_names=""
  while read -r deb probe need; do
    case $probe in
      cmd:*) command -v "${probe#cmd:}" >/dev/null 2>&1 || echo "$deb $need" ;;
      file:*) [ -e "${probe#file:}" ] || echo "$deb $need" ;;
      deb) dpkg -s "$deb" 2>/dev/null | grep -q '^Status: .* installed' ||
             echo "$deb $need" ;;
      r:*) r_names="$r_names ${probe#r:}=$deb=$need" ;;
    esac
  done
  [ -n "$r_names" ] || return 0
  # shellcheck disable=SC2086
  "$RSCRIPT" --vanilla -e 'for (a in strsplit(commandArgs(TRUE), "=")) {
      if (!nzchar(system.file(package = a[1]))) cat(a[2], a[3], "\n")
    }' $r_names
}

# Names (one line, space separated) of the missing packages of one kind.
of_kind() { echo "$1" | sed -n "s/^\([^ ]*\) $2 *\$/\1/p" | tr '\n' ' ' | sed 's/ *$//'; }

absent=$(wanted | missing)
[ -n "$absent" ] || exit 0
required=$(of_kind "$absent" required)
optional=$(of_kind "$absent" optional)
all_absent="$required${required:+${optional:+ }}$optional"

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing $all_absent (apt-get)"
  log=$(mktemp)
  # shellcheck disable=SC2086
  if ! { apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
           --no-install-recommends $all_absent; } > "$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    echo "apt-get could not install $all_absent" >&2
    exit 1
  fi
  rm -f "$log"
  # The R that runs the tests may not be Debian's and so not see them.
  still=$(of_kind "$(wanted | missing)" required)
  [ -z "$still" ] || { echo "still missing after apt-get: $still" >&2; exit 1; }
  exit 0
fi

if command -v apt-get >/dev/null 2>&1; then
  how="to install: sudo apt-get install --no-install-recommends"
else
  how="to install, the equivalents of the Debian packages"
fi
if [ -n "$required" ]; then
  echo "missing $required${optional:+ (and $optional, without which some tests skip)}; $how $all_absent" >&2
  exit 1
fi
echo "some tests will skip without $optional; $how $optional"
