# Argument checks shared by the raster functions. Each takes the name of the
# exported function it checks for, `fn`, so that every error starts with
# the function the user called.

need_package <- function(pkg, fn) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop_in(fn, sprintf("rasters need the %s package; install it with install.packages(\"%s\").",
                        pkg, pkg))
  }
}

check_spatraster <- function(x, arg, fn, like_others = FALSE, values = TRUE) {
  if (!inherits(x, "SpatRaster")) {
    stop_in(fn, sprintf("`%s` must be a terra SpatRaster%s; it is %s.", arg,
                        if (like_others) " like the other inputs" else "",
                        describe(x)))
  }
  if (values && !terra::hasValues(x)) {
    stop_in(fn, sprintf("`%s` has no cell values.", arg))
  }
}

check_monthly_layers <- function(x, arg, fn) {
  n <- terra::nlyr(x)
  if (n != 12L) {
    stop_in(fn, sprintf("`%s` must have 12 layers, one per month; it has %d.",
                        arg, n))
  }
}

check_same_grid <- function(x, ref, arg, ref_arg, fn) {
  if (terra::compareGeom(x, ref, lyrs = FALSE, crs = TRUE, ext = TRUE,
                         rowcol = TRUE, res = TRUE, stopOnError = FALSE)) {
    return(invisible())
  }
  stop_in(fn, sprintf(paste("`%s` must be on the geometry of `%s` (rows, columns,",
                            "extent and coordinate reference system): `%s` is %s,",
                            "`%s` is %s."),
                      arg, ref_arg, ref_arg, describe_grid(ref), arg,
                      describe_grid(x)))
}

describe_grid <- function(x) {
  crs <- terra::crs(x, describe = TRUE)$name
  sprintf("%d x %d cells over x %s to %s, y %s to %s, crs %s", nrow(x), ncol(x),
          format(terra::xmin(x)), format(terra::xmax(x)), format(terra::ymin(x)),
          format(terra::ymax(x)), if (is.na(crs) || crs == "") "none" else crs)
}

# Rows per block of a raster's files: the tile height of tiled files, 1 for
# strips and for cells held in memory.
file_block_rows <- function(x) {
  b <- terra::fileBlocksize(x)
  if (!is.numeric(b) || length(b) == 0L) return(1)
  max(1, b[, 1L], na.rm = TRUE)
}

check_filename <- function(filename, fn) {
  if (!is.character(filename) || length(filename) != 1L || is.na(filename)) {
    stop_in(fn, sprintf("`filename` must be one file name, or \"\" for none; it is %s.",
                        show_value(filename)))
  }
}

check_flag <- function(x, arg, fn) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_in(fn, sprintf("`%s` must be TRUE or FALSE.", arg))
  }
}

terra_datatypes <- c("INT1U", "INT1S", "INT2U", "INT2S", "INT4U", "INT4S",
                     "INT8U", "INT8S", "FLT4S", "FLT8S")

terra_write_options <- c("datatype", "filetype", "gdal", "NAflag", "progress",
                         "steps", "todisk", "memfrac", "memmax", "verbose",
                         "scale", "offset")

# terra write options from a list and named arguments, with doubles as the
# default data type, so that the numbers written are the computed ones.
# An option given twice must say the same both times: terra would write
# the last one given. The result is marked as checked: the engine, handed
# it by a front-end, takes it as it is.
write_options <- function(wopt, dots, fn) {
  if (inherits(wopt, "ombrelux_write_options") && length(dots) == 0L) {
    return(wopt)
  }
  if (!is.list(wopt)) {
    stop_in(fn, sprintf("`wopt` must be a list of terra write options; it is %s.",
                        show_value(wopt)))
  }
  wopt <- c(dots, unclass(wopt))
  if (length(wopt) > 0L &&
      (is.null(names(wopt)) || any(is.na(names(wopt)) | names(wopt) == ""))) {
    stop_in(fn, "terra write options must be named, as in `datatype = \"FLT4S\"`.")
  }
  unknown <- setdiff(names(wopt), terra_write_options)
  if (length(unknown) > 0L) {
    stop_in(fn, sprintf("unknown option(s) %s; terra's write options are %s.",
                        paste0("`", unknown, "`", collapse = ", "),
                        paste(terra_write_options, collapse = ", ")))
  }
  for (name in unique(names(wopt)[duplicated(names(wopt))])) {
    given <- unique(wopt[names(wopt) == name])
    if (length(given) > 1L) {
      stop_in(fn, sprintf("`%s` is given twice with different values, %s and %s; give it once, as an argument or in `wopt`.",
                          name, show_value(given[[1L]]), show_value(given[[2L]])))
    }
  }
  wopt <- wopt[!duplicated(names(wopt))]
  if (is.null(wopt[["datatype"]])) wopt[["datatype"]] <- "FLT8S"
  type <- wopt[["datatype"]]
  if (!is.character(type) || length(type) != 1L || !(type %in% terra_datatypes)) {
    stop_in(fn, sprintf("`datatype` must be one of %s; it is %s.",
                        paste0("\"", terra_datatypes, "\"", collapse = ", "),
                        show_value(type)))
  }
  # NA asks for no flag of one's own, as in terra; handed to terra it would
  # write NaN as the flag, which an integer type cannot hold.
  flag <- wopt[["NAflag"]]
  if (is.atomic(flag) && length(flag) == 1L && is.na(flag) && !is.nan(flag)) {
    wopt[["NAflag"]] <- NULL
  }
  for (name in setdiff(names(wopt), "datatype")) {
    check_write_option(wopt[[name]], name, fn)
  }
  if (!is.null(wopt[["NAflag"]])) check_na_flag(wopt[["NAflag"]], type, fn)
  class(wopt) <- "ombrelux_write_options"
  wopt
}

# What each write option other than `datatype` takes, as a test of its
# value and the words an error says it must be.
write_option_rules <- list(
  filetype = list(function(x) is_one_string(x), "one GDAL format name, such as \"GTiff\""),
  gdal = list(function(x) is.character(x) && !anyNA(x) && all(grepl("=", x, fixed = TRUE)),
              "GDAL creation options written \"NAME=VALUE\", such as \"COMPRESS=LZW\""),
  NAflag = list(function(x) is.numeric(x) && length(x) == 1L && !is.nan(x),
                "one number, or NA for the data type's own flag"),
  progress = list(function(x) is_one_number(x) && x >= 0, "one number of blocks, 0 or more"),
  steps = list(function(x) is_one_number(x) && x >= 0, "one number of blocks, 0 or more"),
  todisk = list(function(x) is.logical(x) && length(x) == 1L && !is.na(x), "TRUE or FALSE"),
  verbose = list(function(x) is.logical(x) && length(x) == 1L && !is.na(x), "TRUE or FALSE"),
  memfrac = list(function(x) is_one_number(x) && x >= 0 && x <= 0.9,
                 "one number from 0 to 0.9"),
  memmax = list(function(x) is_one_number(x), "one number of GB"),
  scale = list(function(x) is.numeric(x) && length(x) >= 1L && all(is.finite(x)) && all(x != 0),
               "finite numbers other than 0, one or one per layer"),
  offset = list(function(x) is.numeric(x) && length(x) >= 1L && all(is.finite(x)),
                "finite numbers, one or one per layer")
)

# The values each data type holds: whole numbers within its bounds for the
# integer types (the bounds of the 64-bit ones as the doubles they hold, and
# as they are written); the floating types hold infinities too.
datatype_bounds <- list(
  INT1U = c(0, 255), INT1S = c(-128, 127), INT2U = c(0, 65535),
  INT2S = c(-32768, 32767), INT4U = c(0, 4294967295),
  INT4S = c(-2147483648, 2147483647), INT8U = c(0, 2^64 - 2048),
  INT8S = c(-2^63, 2^63 - 1024),
  FLT4S = c(-3.4028234663852886e38, 3.4028234663852886e38),
  FLT8S = c(-Inf, Inf)
)

bound_labels <- list(INT8U = c("0", "18446744073709551615"),
                     INT8S = c("-9223372036854775808", "9223372036854775807"))

# NetCDF's types as writeCDF() names them. Its integers pass through R's,
# whose NA is the smallest 32-bit integer.
netcdf_bounds <- list(
  byte = c(-128, 127), short = c(-32768, 32767),
  integer = c(-2147483647, 2147483647), float = datatype_bounds$FLT4S,
  double = c(-Inf, Inf)
)

# A flag the file cannot hold would be stored as another value: cells of
# that value, not the missing ones, would read back as NA. `stored`, when
# given, is the NetCDF type that holds `type` in the file.
check_na_flag <- function(flag, type, fn, stored = NULL) {
  bounds <- datatype_bounds[[type]]
  labels <- bound_labels[[type]]
  holds <- sprintf("data type %s", type)
  if (!is.null(stored) && !is.null(netcdf_bounds[[stored]])) {
    bounds <- c(max(bounds[1L], netcdf_bounds[[stored]][1L]),
                min(bounds[2L], netcdf_bounds[[stored]][2L]))
    labels <- NULL
    holds <- sprintf("%s in a NetCDF file (as NetCDF %s)", type, stored)
  }
  whole <- startsWith(type, "INT")
  held <- if (whole) {
    is.finite(flag) && flag == round(flag) && flag >= bounds[1L] && flag <= bounds[2L]
  } else {
    is.infinite(flag) || (flag >= bounds[1L] && flag <= bounds[2L])
  }
  if (held) return(invisible())
  if (is.null(labels)) {
    labels <- trimws(if (whole) format(bounds, scientific = FALSE) else format(bounds, digits = 8))
  }
  what <- if (whole) "whole numbers" else "numbers"
  stop_in(fn, sprintf("the write option `NAflag` is %s, which %s cannot hold: it holds %s from %s to %s. Give a flag in that range, or leave `NAflag` out for the type's own.",
                      show_value(flag), holds, what, labels[1L], labels[2L]))
}

# The write options that depend on the result: a scale or offset for each
# of its layers, and a flag its file holds. Checked before computing,
# whether or not the result is written.
check_result_options <- function(template, dest, fn) {
  nlyr <- terra::nlyr(template)
  for (name in c("scale", "offset")) {
    n <- length(dest$wopt[[name]])
    if (n > 1L && n != nlyr) {
      stop_in(fn, sprintf("the write option `%s` has %d values for %d layers; give one value, or one per layer (%d).",
                          name, n, nlyr, nlyr))
    }
  }
  flag <- dest$wopt[["NAflag"]]
  if (!is.null(flag) && dest$format == "netCDF") {
    type <- dest$wopt[["datatype"]]
    check_na_flag(flag, type, fn, stored = unname(netcdf_precisions[type]))
  }
  invisible()
}

check_write_option <- function(x, name, fn) {
  rule <- write_option_rules[[name]]
  if (!rule[[1L]](x)) {
    stop_in(fn, sprintf("the write option `%s` must be %s; it is %s.", name,
                        rule[[2L]], show_value(x)))
  }
}

is_one_string <- function(x) is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x)

is_one_number <- function(x) is.numeric(x) && length(x) == 1L && is.finite(x)
