# Rasters, points, settings and expectations shared by the raster tests.

# terra options for one test, restored when it ends.
local_terra_options <- function(..., .env = parent.frame()) {
  old <- terra::terraOptions(print = FALSE)[names(list(...))]
  terra::terraOptions(...)
  withr::defer(do.call(terra::terraOptions, old), envir = .env)
}

# A future plan for one test, the earlier plan back when it ends.
local_plan <- function(strategy, ..., .env = parent.frame()) {
  old <- future::plan(strategy, ...)
  withr::defer(future::plan(old), envir = .env)
}

cells_of <- function(r) unname(terra::values(r))

# What a folder holds besides the inputs: results, parts, temporaries, hidden
# files and folders too.
written <- function(dir, inputs = c("tmin.tif", "tmax.tif", "prec.tif")) {
  found <- list.files(dir, all.files = TRUE, recursive = TRUE, include.dirs = TRUE)
  sort(setdiff(found, inputs))
}

# A block function for workers that sees only the package, not the test.
package_block <- function(f) {
  environment(f) <- asNamespace("ombrelux")
  f
}

# Three layers of random values, with missing and infinite cells, on an
# offset grid of 13 rows and 11 columns.
layered_raster <- function(seed = 3) {
  r <- terra::rast(nrows = 13, ncols = 11, nlyrs = 3, xmin = 2, xmax = 7.5,
                   ymin = -4, ymax = 2.5, crs = "EPSG:4326")
  set.seed(seed)
  v <- matrix(rnorm(terra::ncell(r) * 3), ncol = 3)
  v[c(7, 60, 101), 2] <- NA
  v[c(20, 130), 3] <- Inf
  terra::values(r) <- v
  names(r) <- c("tmin_jan", "tmin_feb", "tmin_mar")
  r
}

# Points in no order: scattered, on centres, on the outermost centres, in
# the border half-cell, outside, and with missing coordinates.
awkward_points <- function(r, n = 400, seed = 4) {
  set.seed(seed)
  e <- as.vector(terra::ext(r))
  scattered <- cbind(runif(n, e[1] - 0.3, e[2] + 0.3), runif(n, e[3] - 0.3, e[4] + 0.3))
  centres <- terra::xyFromCell(r, c(1, 5, 11, 70, 133, 143))
  odd <- rbind(c(NA, 0), c(3, NA), c(e[1], e[3]), c(e[2], e[4]))
  p <- rbind(scattered, centres, odd)
  p[sample(nrow(p)), ]
}

# The matrix interp2pnts() on each whole layer, terra's rows as y descending.
matrix_points <- function(r, p, method) {
  x <- terra::xFromCol(r, seq_len(ncol(r)))
  y <- terra::yFromRow(r, seq_len(nrow(r)))
  vapply(seq_len(terra::nlyr(r)), function(layer) {
    z <- matrix(terra::values(r)[, layer], ncol(r), nrow(r))
    interp2pnts(z, x, y, p[, 1], p[, 2], method)
  }, numeric(nrow(p)))
}

# Each case: a call, and the pattern of its error after the called
# function's name, with which every error starts.
expect_errors_named <- function(cases, env = parent.frame()) {
  for (case in cases) {
    fn <- gsub("([.()])", "\\\\\\1", paste0(deparse(case[[1]][[1]]), "()"))
    expect_error(eval(case[[1]], env), paste0("^", fn, ": ", case[[2]]),
                 label = deparse(case[[1]]))
  }
}
