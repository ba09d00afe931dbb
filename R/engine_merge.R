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
