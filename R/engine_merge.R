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

# A GeoTIFF goes through GDAL's translate (sf) where it is installed: it
# compresses on all of GDAL's threads and takes a fraction of the time
# terra's writeRaster() does (bench/raster.R).
merge_geotiff <- function(vrt, tmp, wopt, fn, shown) {
  if (requireNamespace("sf", quietly = TRUE)) {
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
  options <- wopt[intersect(names(wopt), c("datatype", "gdal", "NAflag"))]
  strictly(do.call(terra::writeRaster,
                   c(list(terra::rast(vrt), filename = tmp, overwrite = TRUE), options)),
           shown, fn)
}
