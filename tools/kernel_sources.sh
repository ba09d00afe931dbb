#!/bin/sh
# Prints the kernel sources, one per line relative to src/: the objects of
# src/Makevars' OBJECTS list outside the binding, as .cpp files. The native
# tests and the fuzz target build from this list, so neither can drift from
# what R builds.
#   sh tools/kernel_sources.sh [path/to/Makevars]
set -eu
makevars=${1:-$(cd "$(dirname "$0")/.." && pwd)/src/Makevars}
[ -f "$makevars" ] || { echo "kernel_sources: no $makevars" >&2; exit 1; }
# Continuation lines joined, then the words after "OBJECTS =".
objects=$(sed -e ':a' -e '/\\$/N' -e 's/\\\n/ /' -e 'ta' "$makevars" |
  sed -n 's/^OBJECTS *= *//p')
found=0
for object in $objects; do
  case $object in
    binding/* | ombrelux.o) ;;
    *.o) echo "${object%.o}.cpp"; found=1 ;;
  esac
done
[ "$found" -eq 1 ] || { echo "kernel_sources: no kernel objects in $makevars" >&2; exit 1; }
