# The formats a result may be written in, decided once for its destination:
# only those the engine writes whole. Its parts are GeoTIFF strips, so a
# GeoTIFF, a VRT over the parts and a NetCDF written from them are complete
# files; any other format would leave it guessing at the files GDAL adds.

result_formats <- c(tif = "GTiff", tiff = "GTiff", vrt = "VRT", nc = "netCDF")

# The format of the result at `path` ("" for a temporary VRT), checked
# against the `filetype` asked for, before terra or GDAL sees either.
result_format <- function(path, wopt, fn) {
  filetype <- wopt[["filetype"]]
  if (!is.null(filetype) &&
      (!is.character(filetype) || length(filetype) != 1L || is.na(filetype))) {
    stop_in(fn, sprintf("`filetype` must be one of \"GTiff\", \"VRT\" or \"netCDF\"; it is %s.",
                        show_value(filetype)))
  }
  if (path == "") {
    if (!is.null(filetype) && !(toupper(filetype) %in% c("GTIFF", "VRT"))) {
      stop_in(fn, sprintf("`filetype` \"%s\" needs a `filename`: without one the result is a VRT over GeoTIFF parts in terra's temporary folder.",
                          filetype))
    }
    return("VRT")
  }
  if (grepl("[/\\\\]$", path)) {
    stop_in(fn, sprintf("`filename` must name a file; %s ends with a slash, so it names a folder.",
                        path))
  }
  # A folder is said to be one before its name is read for a format.
  if (dir.exists(path)) {
    stop_in(fn, sprintf("`filename` must name a file; %s is a folder.", absolute_path(path)))
  }
  ext <- tolower(tools::file_ext(path))
  format <- unname(result_formats[ext])
  if (is.na(format)) {
    stop_in(fn, sprintf("`filename` must end in %s; %s %s. %s",
                        accepted_formats, basename(path),
                        if (nzchar(ext)) sprintf("ends in .%s", ext) else "has no extension",
                        converts))
  }
  if (!is.null(filetype) && toupper(filetype) != toupper(format)) {
    stop_in(fn, sprintf("`filetype` \"%s\" disagrees with `filename` %s, which is written as \"%s\"; results end in %s, and `filetype` may be left out. %s",
                        filetype, basename(path), format, accepted_formats,
                        converts))
  }
  if (format == "netCDF") check_netcdf_options(wopt, fn)
  format
}

accepted_formats <- paste(".tif or .tiff (GeoTIFF), .vrt (a VRT over GeoTIFF",
                          "parts) or .nc (NetCDF)")

converts <- "terra::writeRaster() converts a result to any other format."
