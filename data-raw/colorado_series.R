# Derives data/colorado_series.rda from the Colorado monthly station records
# in the fields package (COmonthlyMet): the monthly series 1961-1997 of one
# half of the stations, and the normals of the other half.
# Run from the package root: Rscript data-raw/colorado_series.R

if (!requireNamespace("fields", quietly = TRUE)) {
  stop("data-raw/colorado_series.R needs the fields package (Debian: r-cran-fields).",
       call. = FALSE)
}

met <- new.env()
utils::data("COmonthlyMet", package = "fields", envir = met)

first <- 1961
last <- 1997
reference <- 1961:1990
later <- 1968:1997
kept <- met$CO.years >= first & met$CO.years <= last
stopifnot(sum(kept) == last - first + 1, max(met$CO.years) == last)

# fields documents CO.ppt in millimetres, but its values are centimetres
# (see data-raw/colorado.R); the records are to 0.1 degC and 1 mm.
records <- list(tmin = met$CO.tmin, tmax = met$CO.tmax, prec = met$CO.ppt * 10)
digits <- c(tmin = 1, tmax = 1, prec = 0)

# Station x month-of-series matrices, January 1961 to December 1997, from
# the year x month x station arrays.
series <- lapply(names(records), function(v) {
  x <- records[[v]][kept, , , drop = FALSE]
  m <- t(matrix(aperm(x, c(2, 1, 3)), 12 * sum(kept)))
  stopifnot(max(abs(m - round(m, digits[[v]])), na.rm = TRUE) < 1e-6)
  m <- round(m, digits[[v]])
  dimnames(m) <- list(met$CO.id, sprintf("%d-%02d", rep(first:last, each = 12), 1:12))
  m
})
names(series) <- names(records)

stations <- data.frame(
  id = met$CO.id,
  name = trimws(met$CO.names),
  lon = met$CO.loc$lon,
  lat = met$CO.loc$lat,
  elev = met$CO.elev,
  stringsAsFactors = FALSE
)

# Stations with no record in 1961-1997 help neither half.
recorded <- Reduce(`|`, lapply(series, function(m) rowSums(!is.na(m)) > 0))

# Station x month normals as normals() computes them: the years added in
# increasing order, divided by the number present, NA with fewer than 80 %
# of the years.
station_normals <- function(m, years) {
  need <- ceiling(4 * length(years) / 5)
  total <- matrix(0, nrow(m), 12)
  count <- matrix(0L, nrow(m), 12)
  for (y in sort(years)) {
    v <- m[, sprintf("%d-%02d", y, 1:12), drop = FALSE]
    valid <- !is.na(v)
    v[!valid] <- 0
    total <- total + v
    count <- count + valid
  }
  out <- total / count
  out[count < need] <- NA_real_
  dimnames(out) <- list(rownames(m), month.abb)
  round(out, 2)
}

# Half the recorded stations, drawn at random once, give the series; the
# others the normals to compare with.
RNGkind("Mersenne-Twister", "Inversion", "Rejection")
set.seed(1961)
ids <- which(recorded)
series_half <- sort(sample(ids, length(ids) %/% 2))
normals_half <- setdiff(ids, series_half)

normals_of <- function(years) {
  lapply(series, function(m) station_normals(m[normals_half, , drop = FALSE], years))
}

colorado_series <- list(
  stations = stations[series_half, ],
  tmin = series$tmin[series_half, ],
  tmax = series$tmax[series_half, ],
  prec = series$prec[series_half, ],
  others = list(stations = stations[normals_half, ],
                reference = normals_of(reference),
                later = normals_of(later))
)
rownames(colorado_series$stations) <- NULL
rownames(colorado_series$others$stations) <- NULL

stopifnot(
  !anyDuplicated(stations$id),
  length(intersect(series_half, normals_half)) == 0L,
  all(colorado_series$tmin <= colorado_series$tmax, na.rm = TRUE),
  all(colorado_series$prec >= 0, na.rm = TRUE),
  ncol(colorado_series$tmin) == 12 * (last - first + 1),
  # The reshaping kept each value in its station, year and month.
  identical(unname(series$tmin[7, "1975-07"]),
            round(met$CO.tmin[met$CO.years == 1975, 7, 7], 1)),
  identical(unname(series$prec[5, "1990-02"]),
            round(met$CO.ppt[met$CO.years == 1990, 2, 5] * 10))
)

save(colorado_series, file = "data/colorado_series.rda", compress = "xz",
     version = 2)
complete <- function(n) sum(stats::complete.cases(n$tmin, n$tmax, n$prec))
message(sprintf(paste("data/colorado_series.rda: series of %d stations, normals of %d",
                      "(%d complete for %d-%d, %d for %d-%d); %d bytes"),
                length(series_half), length(normals_half),
                complete(colorado_series$others$reference), min(reference), max(reference),
                complete(colorado_series$others$later), min(later), max(later),
                file.size("data/colorado_series.rda")))
