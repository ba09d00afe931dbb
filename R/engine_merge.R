# The merge: the parts of a result joined into the one file asked for.

# One file from the VRT over the parts, in the destination's format and
# with the user's write options. A GeoTIFF goes through GDAL's translate
# (sf) where it is installed: it compresses on all of GDAL's threads and
# takes a fraction of the time terra's writeRaster() does (bench/raster.R).
merge_parts <- function(vrt, tmp, wopt, fn) {
  filetype <- wopt[["filetype"]]
  is_gtiff <- if (is.null(filetype)) {
    grepl("\\.tiff?$", tmp, ignore.case = TRUE)
  } else {
    identical(toupper(filetype), "GTIFF")
  }
  if (is_gtiff && requireNamespace("sf", quietly = TRUE)) {
    gdal <- wopt[["gdal"]]
    has <- function(key) any(grepl(paste0("^", key, "="), gdal, ignore.case = TRUE))
    # terra's defaults for a GeoTIFF, so that either route writes alike.
    if (!has("COMPRESS")) gdal <- c(gdal, "COMPRESS=LZW")
    if (!has("NUM_THREADS")) gdal <- c(gdal, "NUM_THREADS=ALL_CPUS")
    options <- c("-of", "GTiff", as.vector(rbind("-co", gdal)))
    tryCatch(sf::gdal_utils("translate", vrt, tmp, options = options,
                            quiet = TRUE),
             error = function(e) {
               stop_in(fn, sprintf("cannot write %s: %s", tmp, conditionMessage(e)))
             })
    return(invisible())
  }
  options <- wopt[intersect(names(wopt), c("datatype", "gdal", "NAflag", "filetype"))]
  tryCatch(do.call(terra::writeRaster,
                   c(list(terra::rast(vrt), filename = tmp, overwrite = TRUE),
                     options)),
           error = function(e) {
             stop_in(fn, sprintf("cannot write %s: %s", tmp, conditionMessage(e)))
           })
}
