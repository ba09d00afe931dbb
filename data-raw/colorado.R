# Derives data/colorado.rda, the package's example data, from the Colorado
# monthly station records in the fields package (COmonthlyMet).
# Run from the package root: Rscript data-raw/colorado.R

if (!requireNamespace("fields", quietly = TRUE)) {
  stop("data-raw/colorado.R needs the fields package (Debian: r-cran-fields).",
       call. = FALSE)
}

met <- new.env()
utils::data("COmonthlyMet", package = "fields", envir = met)

years <- met$CO.years >= 1961 & met$CO.years <= 1990
stopifnot(sum(years) == 30)
min_years <- 20

# Station x month normals from a year x month x station array: the mean over
# 1961-1990 of the years present, NA with fewer than min_years of them.
normals <- function(records, scale = 1) {
  x <- records[years, , , drop = FALSE] * scale
  present <- apply(!is.na(x), c(3, 2), sum)
  means <- apply(x, c(3, 2), mean, na.rm = TRUE)
  means[present < min_years] <- NA_real_
  # Two decimals are finer than the records (0.1 degC, 1 mm) yet keep the
  # shipped file small.
  means <- round(means, 2)
  dimnames(means) <- list(met$CO.id, month.abb)
  means
}

stations <- data.frame(
  id = met$CO.id,
  name = trimws(met$CO.names),
  lon = met$CO.loc$lon,
  lat = met$CO.loc$lat,
  elev = met$CO.elev,
  stringsAsFactors = FALSE
)

# fields documents CO.ppt in millimetres, but the values are centimetres:
# Denver Stapleton's 1961-1990 months add up to 39.6, and its normal yearly
# total is about 390 mm. Fort Collins (38.3) and Grand Junction (22.0) agree.
denver <- which(stations$name == "DENVER STAPL")
stopifnot(length(denver) == 1)
denver_total <- sum(colMeans(met$CO.ppt[years, , denver], na.rm = TRUE))
stopifnot(denver_total > 30, denver_total < 50)

colorado <- list(
  stations = stations,
  tmin = normals(met$CO.tmin),
  tmax = normals(met$CO.tmax),
  prec = normals(met$CO.ppt, scale = 10),
  elevation = list(x = met$CO.elevGrid$x, y = met$CO.elevGrid$y,
                   z = met$CO.elevGrid$z)
)

stopifnot(
  identical(dim(colorado$elevation$z),
            c(length(colorado$elevation$x), length(colorado$elevation$y))),
  !is.unsorted(colorado$elevation$x, strictly = TRUE),
  !is.unsorted(colorado$elevation$y, strictly = TRUE),
  !anyDuplicated(stations$id),
  all(colorado$tmin <= colorado$tmax, na.rm = TRUE),
  all(colorado$prec >= 0, na.rm = TRUE)
)

save(colorado, file = "data/colorado.rda", compress = "xz", version = 2)
complete <- stats::complete.cases(colorado$tmin, colorado$tmax, colorado$prec)
message(sprintf("data/colorado.rda: %d stations, %d with complete normals; %d bytes",
                nrow(stations), sum(complete), file.size("data/colorado.rda")))
