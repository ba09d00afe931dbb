#!/bin/sh
# Installs the benchmark's peers (matrixStats, terra, fields, bench) from
# Debian when R cannot find them, or names them when not run as root. They
# stay out of the package's dependencies: only bench/ uses them.
exec sh "$(dirname "$0")/../tools/deps.sh" bench
