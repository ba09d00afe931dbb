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
                        describe(filename)))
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
# The result is marked as checked: the engine, handed it by a front-end,
# takes it as it is.
write_options <- function(wopt, dots, fn) {
  if (inherits(wopt, "ombrelux_write_options") && length(dots) == 0L) {
    return(wopt)
  }
  if (!is.list(wopt)) {
    stop_in(fn, sprintf("`wopt` must be a list of terra write options; it is %s.",
                        describe(wopt)))
  }
  wopt <- c(dots, wopt)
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
  if (is.null(wopt[["datatype"]])) wopt[["datatype"]] <- "FLT8S"
  type <- wopt[["datatype"]]
  if (!is.character(type) || length(type) != 1L || !(type %in% terra_datatypes)) {
    shown <- if (is.character(type) && length(type) == 1L) {
      paste0("\"", type, "\"")
    } else {
      describe(type)
    }
    stop_in(fn, sprintf("`datatype` must be one of %s; it is %s.",
                        paste0("\"", terra_datatypes, "\"", collapse = ", "),
                        shown))
  }
  class(wopt) <- "ombrelux_write_options"
  wopt
}
