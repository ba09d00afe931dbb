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
  folder <- if (dest$temporary_result) dirname(dest$parts_temporary) else dirname(dest$path)
  probes <- list()
  if (parts) {
    at <- if (dest$temporary_result) {
      tempfile("probe_", folder, ".tif")
    } else {
      temporary_name(dest$path, ".tif")
    }
    probes[[1L]] <- list(path = at, filetype = "GTiff")
  }
  # A NetCDF result is written from GeoTIFF parts through ncdf4, which takes
  # no GDAL options.
  if (dest$format == "GTiff" && !dest$temporary_result) {
    probes[[length(probes) + 1L]] <- list(path = temporary_name(dest$path),
                                          filetype = "GTiff")
  }
  # One thread and no bar: a probe of a few rows needs neither.
  wopt <- worker_options(dest$wopt)
  for (p in probes) probe_format(template, p$path, p$filetype, wopt, shown, fn)
  invisible()
}

# The user's name for the result, for errors.
shown_result <- function(dest) {
  if (dest$temporary_result) {
    sprintf("the temporary result in %s", dirname(dest$parts_temporary))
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
  at_fault <- Filter(function(g) {
    length(try_probe(template, path, filetype, utils::modifyList(wopt, list(gdal = g)))) > 0L
  }, gdal)
  layers <- sprintf("%d layers of %s", terra::nlyr(template), wopt[["datatype"]])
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
  # Cells that are stored as 0 and 1 whatever the scale and offset: a value
  # every data type holds, and at most one of them the NA flag.
  scale <- if (is.null(wopt[["scale"]])) 1 else wopt[["scale"]][1L]
  offset <- if (is.null(wopt[["offset"]])) 0 else wopt[["offset"]][1L]
  values <- offset + scale * rep_len(0:1, terra::ncell(probe) * terra::nlyr(probe))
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
    terra::values(terra::rast(path))
  }, warning = note), error = function(e) {
    said <<- c(said, conditionMessage(e))
    NULL
  })
  # GDAL names the probe's own file, which the user never sees.
  said <- gsub(paste0(path, ": "), "", said, fixed = TRUE)
  if (length(said) == 0L &&
      (!is.matrix(back) || ncol(back) != terra::nlyr(template) ||
       any(colSums(!is.na(back)) == 0L))) {
    said <- "the values written read back as missing"
  }
  said
}

# The result's geometry, cut to its first probe_cols columns: a probe of
# thousands of layers over a wide grid would otherwise take gigabytes.
probe_geometry <- function(template) {
  g <- strip_geometry(template)
  if (g$ncol > probe_cols) {
    g$xmax <- g$xmin + probe_cols * terra::xres(template)
    g$ncol <- probe_cols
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

# terra tags GDAL's messages "(GDAL error 1)", sf "GDAL Error 1:".
from_gdal <- function(w) grepl("GDAL", conditionMessage(w), fixed = TRUE)

stop_if_no_space <- function(said, shown, fn) {
  if (any(grepl("No space left on device|disk full", said, ignore.case = TRUE))) {
    stop_writing(fn, shown, gdal_said(said))
  }
}

# The first few distinct messages, without terra's and sf's tags.
gdal_said <- function(said) {
  said <- unique(trimws(sub("\\s*\\(GDAL error \\d+\\)\\s*$", "", said)))
  said <- sub("^GDAL (Error|Message|Warning) \\d+:\\s*", "", said)
  said <- sub("^\\[[A-Za-z]+\\]\\s*", "", said)
  shown <- paste(utils::head(said, 3L), collapse = "; ")
  if (!grepl("[.]$", shown)) shown <- paste0(shown, ".")
  shown
}
