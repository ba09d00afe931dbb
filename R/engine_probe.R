# Before any computing, a probe of the result: a few rows with its layers,
# data type and write options, written beside the destination and read
# back, so that an option GDAL refuses, or a folder that cannot take the
# file, fails in a second rather than after an hour. And the one rule for
# what GDAL says while a result is written: every warning is an error.

# Probes each format the run writes: GeoTIFF parts when `parts`, and the
# destination's own format when the result is one GeoTIFF.
probe_destination <- function(template, dest, parts, fn) {
  if (dest$in_memory) return(invisible())
  shown <- shown_result(dest)
  folder <- if (dest$temporary_result) dest$parts_temporary else dirname(dest$path)
  probes <- list()
  if (parts) {
    at <- if (dest$temporary_result) {
      tempfile("probe_", folder, ".tif")
    } else {
      temporary_name(dest$path, ".tif")
    }
    probes[[1L]] <- list(path = at, filetype = "GTiff", wopt = parts_options(dest))
  }
  # A NetCDF result is written from GeoTIFF parts through ncdf4, which takes
  # no GDAL options.
  if (dest$format == "GTiff" && !dest$temporary_result) {
    probes[[length(probes) + 1L]] <- list(path = temporary_name(dest$path),
                                          filetype = "GTiff", wopt = dest$wopt)
  }
  # One thread and no bar: a probe of a few rows needs neither.
  with_gdal_warnings(for (p in probes) {
    probe_format(template, p$path, p$filetype, worker_options(p$wopt), shown, fn)
  })
  invisible()
}

# GDAL hands its warnings to the one handler installed last: sf's passes
# them all on to R, terra's at its default none. So that a probe finds the
# same faults whichever package is loaded, terra's passes them all on while
# `expr` runs, unless they reach R already; its level is put back after.
with_gdal_warnings <- function(expr) {
  level <- gdal_warning_level()
  if (level == 1L) return(expr)
  terra::gdal(warn = 1)
  on.exit(terra::gdal(warn = level))
  expr
}

# terra's levels, as what reaches R shows them: 1 when GDAL's warnings do (a
# creation option it does not know), 2 when only its errors do (a tile
# width TIFF refuses), else 3, its default (4, nothing at all, differs from
# it only in errors that end the process).
gdal_warning_level <- function() {
  path <- tempfile("gdal-level-", fileext = ".tif")
  on.exit(remove_with_sidecars(path))
  reaches_r <- function(expr) {
    said <- FALSE
    try(withCallingHandlers(expr, warning = function(w) {
      said <<- said || from_gdal(w)
      invokeRestart("muffleWarning")
    }), silent = TRUE)
    said
  }
  cell <- terra::rast(nrows = 1, ncols = 1, vals = 0)
  write_with <- function(gdal) {
    reaches_r(terra::writeRaster(cell, path, overwrite = TRUE, gdal = gdal))
  }
  if (write_with("OMBRELUX_NO_SUCH_OPTION=1")) return(1L)
  if (write_with(c("TILED=YES", "BLOCKXSIZE=7"))) return(2L)
  3L
}

# The user's name for the result, for errors.
shown_result <- function(dest) {
  if (dest$temporary_result) {
    sprintf("the temporary result in %s, terra's temporary folder, which terra::terraOptions(tempdir = ) changes",
            dest$parts_temporary)
  } else {
    dest$path
  }
}

# Writes and reads back one probe; on a failure, probes each GDAL option
# alone to name the one at fault.
probe_format <- function(template, path, filetype, wopt, shown, fn) {
  said <- try_probe(template, path, filetype, wopt)
  if (length(said) == 0L) return(invisible())
  stop_if_no_space(said, shown, fn)
  gdal <- wopt[["gdal"]]
  gdal <- gdal[!grepl("^NUM_THREADS=", gdal, ignore.case = TRUE)]
  fails_with <- function(g) {
    length(try_probe(template, path, filetype, utils::modifyList(wopt, list(gdal = g)))) > 0L
  }
  # A data type or NA flag the file does not keep fails with no GDAL option.
  at_fault <- if (length(gdal) > 0L && !fails_with(character(0))) {
    Filter(fails_with, gdal)
  } else {
    character(0)
  }
  n <- terra::nlyr(template)
  layers <- sprintf("%d %s of %s", n, if (n == 1L) "layer" else "layers", wopt[["datatype"]])
  if (length(at_fault) > 0L) {
    stop_in(fn, sprintf("cannot write %s with the write option %s (for %s): %s",
                        shown, paste0("\"", at_fault, "\"", collapse = ", "),
                        layers, gdal_said(said)))
  }
  stop_in(fn, sprintf("cannot write %s with these write options (%s): %s",
                      shown, layers, gdal_said(said)))
}

# What went wrong writing and reading back a probe at `path`: GDAL's
# warnings and errors, or a note that the values read back are missing;
# empty when all went well. The probe is removed whatever happens.
try_probe <- function(template, path, filetype, wopt) {
  on.exit(remove_with_sidecars(path))
  rows <- min(nrow(template), 2L)
  probe <- strip_raster(probe_geometry(template), 1L, rows)
  # Cells that are stored as 0 and 1 under each layer's scale and offset,
  # whether the type truncates or rounds: values every data type holds, and
  # at most one of them the NA flag. The first cell of each layer is
  # missing, and must read back so.
  cells <- terra::ncell(probe)
  nlyr <- terra::nlyr(probe)
  per_cell <- function(x, default) rep(rep_len(if (is.null(x)) default else x, nlyr), each = cells)
  values <- per_cell(wopt[["offset"]], 0) +
    per_cell(wopt[["scale"]], 1) * (rep_len(0:1, cells * nlyr) + 0.25)
  missing <- (seq_len(nlyr) - 1L) * cells + 1L
  values[missing] <- NA
  if (!is.null(filetype)) wopt$filetype <- filetype
  said <- character(0)
  note <- function(w) {
    if (!from_gdal(w)) return()
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  }
  back <- tryCatch(withCallingHandlers({
    do.call(terra::writeStart,
            c(list(probe, filename = path, overwrite = TRUE), wopt))
    terra::writeValues(probe, values, 1L, rows)
    terra::writeStop(probe)
    written <- terra::rast(path)
    list(values = terra::values(written), types = terra::datatype(written))
  }, warning = note), error = function(e) {
    said <<- c(said, conditionMessage(e))
    NULL
  })
  # GDAL names the probe's own file, which the user never sees.
  for (named in paste0(path, c(": ", ", "))) said <- gsub(named, "", said, fixed = TRUE)
  said <- gsub(path, "the file", said, fixed = TRUE)
  if (length(said) > 0L) return(said)
  # terra writes a type GDAL lacks (INT1S before GDAL 3.7) as another.
  other <- setdiff(back$types, wopt[["datatype"]])
  if (length(other) > 0L) {
    return(sprintf("terra %s with GDAL %s writes %s as %s", utils::packageVersion("terra"),
                   terra::gdal(), wopt[["datatype"]], other[1L]))
  }
  back <- back$values
  if (!is.matrix(back) || ncol(back) != nlyr || any(colSums(!is.na(back)) == 0L)) {
    return("the values written read back as missing")
  }
  kept <- !is.na(back[1L, ])
  if (any(kept)) {
    flag <- wopt[["NAflag"]]
    return(sprintf("a missing cell written reads back as %s, not as missing (%s)",
                   show_value(back[1L, which(kept)[1L]]),
                   if (is.null(flag)) "the data type's own NA flag" else
                     paste("NA flag", show_value(flag))))
  }
  character(0)
}

# The result's geometry, cut to its first probe_cols columns: a probe of
# thousands of layers over a wide grid would otherwise take gigabytes.
probe_geometry <- function(template) {
  g <- strip_geometry(template)
  # At least the missing cell, a 0 and a 1 in each layer.
  cols <- max(min(g$ncol, probe_cols), 3L)
  if (g$ncol != cols) {
    g$xmax <- g$xmin + cols * terra::xres(template)
    g$ncol <- cols
  }
  g
}

probe_cols <- 256L

# Runs `expr`, which writes a file of the result shown to the user as
# `shown`, and fails once it is done if GDAL warned: a file written with
# warnings may hold no data, or stop short on a full disk. The warnings are
# gathered rather than raised where they occur, which may be deep in GDAL,
# and an error is told with the warnings before it. terra's own warnings
# (values beyond the data type, its estimate of the space needed) pass on
# as terra gives them.
strictly <- function(expr, shown, fn) {
  said <- character(0)
  value <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    if (!from_gdal(w)) return()
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) {
    if (inherits(e, "ombrelux_error")) stop(e)
    said <<- c(said, conditionMessage(e))
    NULL
  })
  if (length(said) > 0L) stop_writing(fn, shown, gdal_said(said))
  value
}

# terra tags GDAL's messages "(GDAL 6)" or "(GDAL error 1)", sf "GDAL Error 1:".
from_gdal <- function(w) grepl("GDAL", conditionMessage(w), fixed = TRUE)

stop_if_no_space <- function(said, shown, fn) {
  if (any(grepl("No space left on device|disk full", said, ignore.case = TRUE))) {
    stop_writing(fn, shown, gdal_said(said))
  }
}

# The first few distinct messages, without terra's and sf's tags.
gdal_said <- function(said) {
  said <- trimws(sub("\\s*\\(GDAL (error )?\\d+\\)\\s*$", "", said))
  said <- sub("^GDAL (Error|Message|Warning) \\d+:\\s*", "", said)
  said <- sub("^\\[[A-Za-z]+\\]\\s*", "", said)
  # Joined by "; ", each without its own full stop.
  said <- unique(sub("[.]+$", "", said))
  paste0(paste(utils::head(said, 3L), collapse = "; "), ".")
}
