# The global 5' grid of bench/raster.R and bench/raster_vars.R: make_grid(dir)
# writes it once into `dir` and returns the paths of its four 12-band files.
library(terra)

# A smooth climate: land where a few long waves of longitude and latitude
# add up high enough, temperature falling with latitude and swinging with
# the seasons more inland and poleward, rain peaking in each hemisphere's
# summer. Written month by month in blocks of rows, so it needs little
# memory; LZW-compressed single precision, as climate grids are shipped.
make_grid <- function(dir) {
  files <- file.path(dir, c(tmin = "tmin.tif", tmax = "tmax.tif",
                            prec = "prec.tif", tas = "tas.tif"))
  names(files) <- c("tmin", "tmax", "prec", "tas")
  if (all(file.exists(files))) return(files)
  template <- rast(nrows = 2160, ncols = 4320, nlyrs = 12, xmin = -180,
                   xmax = 180, ymin = -90, ymax = 90, crs = "EPSG:4326")
  names(template) <- month.abb
  lon <- xFromCol(template, seq_len(ncol(template))) * pi / 180
  out <- lapply(names(files), function(n) rast(template))
  names(out) <- names(files)
  tmp <- setNames(paste0(files, ".incomplete.tif"), names(files))
  for (n in names(files)) {
    writeStart(out[[n]], tmp[[n]], overwrite = TRUE, datatype = "FLT4S",
               gdal = "COMPRESS=LZW")
  }
  rows <- 60L
  for (row in seq(1L, nrow(template), by = rows)) {
    lat <- yFromRow(template, row:(row + rows - 1L)) * pi / 180
    la <- rep(lat, each = length(lon))
    lo <- rep(lon, times = length(lat))
    relief <- sin(2 * lo + 1) * cos(3 * la) + 0.6 * sin(5 * lo - 2 * la) +
      0.5 * cos(la) - 0.25
    land <- relief > 0.53 & abs(la) < 1.45
    inland <- pmin(1, pmax(0, relief - 0.53))
    base <- 27 - 45 * sin(la)^2 - 6 * inland
    swing <- (4 + 18 * abs(sin(la)) + 8 * inland) * sign(la)
    m <- lapply(names(files), function(n) matrix(NA_real_, length(la), 12))
    names(m) <- names(files)
    for (month in 1:12) {
      season <- -cos(2 * pi * (month - 0.5) / 12)
      tas <- base + swing * season
      span <- 6 + 8 * inland
      rain <- pmax(0, 40 + 80 * cos(2 * la) + 50 * season * sign(la) -
                     60 * inland + 20 * sin(7 * lo))
      m$tas[, month] <- tas
      m$tmin[, month] <- tas - span / 2
      m$tmax[, month] <- tas + span / 2
      m$prec[, month] <- rain
    }
    for (n in names(files)) {
      m[[n]][!land, ] <- NA
      writeValues(out[[n]], as.vector(m[[n]]), row, rows)
    }
  }
  for (n in names(files)) {
    writeStop(out[[n]])
    file.rename(tmp[[n]], files[[n]])
  }
  files
}

