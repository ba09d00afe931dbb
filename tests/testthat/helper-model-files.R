# Small NetCDF files laid out as climate models write them, and the month
# lengths of their calendars by the plain leap-year rules.

leap_years <- list(
  standard = function(y) y %% 4 == 0 & (y %% 100 != 0 | y %% 400 == 0),
  proleptic_gregorian = function(y) y %% 4 == 0 & (y %% 100 != 0 | y %% 400 == 0),
  julian = function(y) y %% 4 == 0,
  noleap = function(y) rep(FALSE, length(y)),
  all_leap = function(y) rep(TRUE, length(y))
)
leap_years$gregorian <- leap_years$standard
leap_years$`365_day` <- leap_years$noleap
leap_years$`366_day` <- leap_years$all_leap

# Days in each month of `years`, January to December of each in turn.
calendar_months <- function(years, calendar) {
  if (calendar == "360_day") return(rep(30, 12 * length(years)))
  unlist(lapply(years, function(y) {
    c(31, 28 + leap_years[[calendar]](y), 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)
  }))
}

# A monthly file of `years` on `calendar`, times in the middle of each month
# (days since 1850-01-01) with bounds, longitudes 0 to 360 by default; the
# values are `values` (cells x months) or 1, 2, 3, ... in terra's cell order.
model_file <- function(path, variable = "tas", units = "K", calendar = "noleap",
                       years = 1850:1851, values = NULL, nlon = 4, nlat = 2,
                       lon = seq(360 / nlon / 2, 360, by = 360 / nlon),
                       bounds = TRUE, time_units = "days since 1850-01-01 00:00:00",
                       time_scale = 1) {
  skip_if_not_installed("ncdf4")
  before <- if (years[1] > 1850) sum(calendar_months(1850:(years[1] - 1), calendar)) else 0
  lengths <- calendar_months(years, calendar)
  starts <- before + c(0, cumsum(lengths)[-length(lengths)])
  lat <- seq(90 - 90 / nlat, by = -180 / nlat, length.out = nlat)
  dims <- list(ncdf4::ncdim_def("lon", "degrees_east", lon),
               ncdf4::ncdim_def("lat", "degrees_north", rev(lat)),
               ncdf4::ncdim_def("time", time_units, (starts + lengths / 2) * time_scale,
                                unlim = TRUE, calendar = calendar))
  vars <- list(ncdf4::ncvar_def(variable, units, dims, missval = 1e20, prec = "double"))
  if (bounds) {
    nv <- ncdf4::ncdim_def("bnds", "", 1:2, create_dimvar = FALSE)
    vars$bounds <- ncdf4::ncvar_def("time_bnds", "", list(nv, dims[[3]]), prec = "double")
  }
  nc <- ncdf4::nc_create(path, vars)
  on.exit(ncdf4::nc_close(nc))
  n <- length(lengths)
  if (is.null(values)) values <- matrix(seq_len(nlon * nlat * n), nlon * nlat)
  # terra's cell order runs along rows from the north; the file's latitudes
  # run from the south.
  grid <- array(values, c(nlon, nlat, n))[, nlat:1, , drop = FALSE]
  ncdf4::ncvar_put(nc, vars[[1]], grid)
  if (bounds) {
    ncdf4::ncvar_put(nc, vars$bounds, rbind(starts, starts + lengths) * time_scale)
    ncdf4::ncatt_put(nc, "time", "bounds", "time_bnds")
  }
  path
}
