# The merge: the parts of a result joined into the one file asked for,
# under the destination's temporary name.

# One file from the VRT over the parts, in the destination's format and
# with the user's write options; errors name the user's file, and a warning
# from GDAL is one of them.
merge_parts <- function(vrt, dest, template, fn) {
  if (dest$format == "netCDF") {
    return(write_netcdf(vrt, dest, template, fn))
  }
  merge_geotiff(vrt, dest$temporary, dest$wopt, fn, shown_result(dest))
}

# The write options of a result's parts. GDAL's translate copies the values
# the parts store; terra's writeRaster() reads them scaled and stores them
# again, which need not give back the values stored (4583 at scale 0.1
# reads 458.3, stored again as 4582). So a GeoTIFF merged without sf, with
# a scale or offset, has parts of the computed doubles, and the merge alone
# stores them as one session does.
parts_options <- function(dest) {
  wopt <- dest$wopt
  rescaled <- any(wopt[["scale"]] != 1) || any(wopt[["offset"]] != 0)
  if (!rescaled || dest$format != "GTiff" || dest$temporary_result ||
      merges_with_sf()) {
    return(wopt)
  }
  wopt[c("gdal", "NAflag", "scale", "offset")] <- NULL
  wopt[["datatype"]] <- "FLT8S"
  wopt
}

# A GeoTIFF goes through GDAL's translate (sf) where it is installed: it
# compresses on all of GDAL's threads and takes a fraction of the time
# terra's writeRaster() does (bench/raster.R).
merges_with_sf <- function() requireNamespace("sf", quietly = TRUE)

merge_geotiff <- function(vrt, tmp, wopt, fn, shown) {
  if (merges_with_sf()) {
    gdal <- wopt[["gdal"]]
    has <- function(key) any(grepl(paste0("^", key, "="), gdal, ignore.case = TRUE))
    # terra's defaults for a GeoTIFF, so that either route writes alike.
    if (!has("COMPRESS")) gdal <- c(gdal, "COMPRESS=LZW")
    if (!has("NUM_THREADS")) gdal <- c(gdal, "NUM_THREADS=ALL_CPUS")
    options <- c("-of", "GTiff", as.vector(rbind("-co", gdal)))
    strictly(sf::gdal_utils("translate", vrt, tmp, options = options, quiet = TRUE),
             shown, fn)
    # GDAL copies the bands' metadata; what terra keeps beside a file (its
    # layer times, under older releases) goes along too.
    copy_terra_sidecar(vrt, tmp)
    return(invisible())
  }
  # Every write option, scale and offset too: without them an integer type
  # would hold the values truncated.
  options <- unclass(wopt)
  options$filetype <- "GTiff"
  strictly(do.call(terra::writeRaster,
                   c(list(terra::rast(vrt), filename = tmp, overwrite = TRUE), options)),
           shown, fn)
}

# A NetCDF file through terra's writeCDF(), one variable per variable of the
# layout: a variable of several layers (the years of a series) along the
# time dimension, stamped with the template's layer times.
write_netcdf <- function(vrt, dest, template, fn) {
  layout <- dest$netcdf
  r <- terra::rast(vrt)
  names(r) <- names(template)
  r <- set_layer_times(r, layer_times(template))
  vars <- unique(layout$variable)
  s <- terra::sds(lapply(vars, function(v) r[[which(layout$variable == v)]]))
  names(s) <- vars
  terra::varnames(s) <- vars
  terra::longnames(s) <- layout$longname[match(vars, layout$variable)]
  args <- list(s, filename = dest$temporary, overwrite = TRUE, prec = layout$prec)
  if (!is.null(layout$missval)) args$missval <- layout$missval
  failed <- function(e) stop_writing(fn, dest$path, conditionMessage(e))
  # One error handler: R nests tryCatch()'s handlers, so a separate one for
  # the package's errors would see its stop() caught by this one.
  tryCatch(withCallingHandlers(without_gdal_notes(do.call(terra::writeCDF, args)),
                               warning = failed),
           error = function(e) if (inherits(e, "ombrelux_error")) stop(e) else failed(e))
  invisible()
}

# writeCDF() writes through ncdf4, whose failures are errors; what GDAL says
# as terra opens the file again (that "years since 1970" is no CF time
# unit, with some releases) is about reading it back, and the years are
# read right.
without_gdal_notes <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("GDAL Message", conditionMessage(w), fixed = TRUE)) {
      invokeRestart("muffleWarning")
    }
  })
}

# A NetCDF result with its layers in the template's order: terra lists the
# variables of a file in the order GDAL gives, which some releases sort as
# text (bio1, bio10, bio11, ...), so each layer is taken from its variable
# by name.
open_netcdf <- function(path, template, layout) {
  vars <- unique(layout$variable)
  r <- without_gdal_notes(if (length(vars) == 1L) {
    terra::rast(path)
  } else {
    s <- terra::sds(path)
    terra::rast(lapply(vars, function(v) s[[v]]))
  })
  # Layer i of the template is layer `within[i]` of its variable.
  within <- stats::ave(seq_along(layout$variable), layout$variable,
                       FUN = seq_along)
  at <- match(paste(layout$variable, within),
              paste(rep(vars, table(layout$variable)[vars]),
                    sequence(table(layout$variable)[vars])))
  r <- r[[at]]
  names(r) <- names(template)
  r
}
