# Heuristics for suspect input to the bioclimatic variables, input that is
# almost always a mistake: swapped temperature arguments, negative
# precipitation, and temperatures or precipitation in another unit. They
# refuse nothing: each kind is counted by place and warned about once, and
# the variables are computed from the values as they are. They run inside
# bioclim_matrix(), where the row extremes it computed anyway (bio5, bio6,
# bio13, bio14, bio12) bound most places at no cost, and only the places
# left in doubt get a closer look.

suspect_kinds <- c("swapped", "negative", "temperature_unit", "prec_unit")

# The rows with tmin above tmax in some month, and those most of whose
# monthly temperatures lie outside -100..150, among the temperatures the
# chosen variables use: tmin, tmax, and the monthly means (`tmean`, given or
# computed; `given` says which). `bio` holds the variables computed so far.
temperature_suspects <- function(tmin, tmax, tmean, given, bio, choices) {
  vars <- choices$vars
  reads <- inputs_read(choices, given)
  used <- list(tmin = if (any(vars %in% tmin_vars)) tmin,
               tmax = if (any(vars %in% tmax_vars)) tmax,
               tmean = if (any(vars %in% tmean_vars)) tmean)
  used <- used[!vapply(used, is.null, logical(1))]
  # Only bio2, bio3 and bio5 to bio7 tell tmin from tmax; the others use
  # their mean.
  swapped <- integer(0)
  swap_checked <- any(vars %in% c(2L, 3L, 5L, 6L, 7L)) && reads[["tmin"]] &&
    reads[["tmax"]]
  if (swap_checked) swapped <- swapped_rows(tmin, tmax)

  hottest <- bio[[5L]]
  coldest <- bio[[6L]]
  doubtful <- integer(0)
  bounded <- character(0)
  if (swap_checked && !is.null(hottest) && !is.null(coldest)) {
    # Where no month has tmin above tmax, bio5 and bio6 bound both, and the
    # means computed from them.
    doubtful <- outside_temperatures(hottest, coldest)
    if (length(swapped) > 0L) doubtful <- union(doubtful, swapped)
    bounded <- c("tmin", "tmax", if (!given) "tmean")
  }
  for (arg in setdiff(names(used), bounded)) {
    m <- used[[arg]]
    hi <- if (arg == "tmax" && !is.null(hottest)) hottest else native("rowMax", m)
    lo <- if (arg == "tmin" && !is.null(coldest)) coldest else native("rowMin", m)
    doubtful <- union(doubtful, outside_temperatures(hi, lo))
  }
  implausible <- integer(0)
  for (m in used) {
    implausible <- union(implausible, implausible_temperature_rows(m, doubtful))
  }
  list(swapped = swapped, temperature_unit = sort(implausible))
}

swapped_rows <- function(tmin, tmax) {
  if (!any(tmin > tmax, na.rm = TRUE)) return(integer(0))
  which(rowSums(tmin > tmax, na.rm = TRUE) > 0)
}

# Rows whose temperatures, bounded by `hi` and `lo`, may leave -100..150:
# those with a bound outside it, not finite or missing.
outside_temperatures <- function(hi, lo) {
  if (length(hi) == 0L || isTRUE(max(hi) <= 150 && min(lo) >= -100)) return(integer(0))
  inside <- hi <= 150 & lo >= -100
  which(is.na(inside) | !inside)
}

# Of the rows `look`, those most of whose finite values are above 150 or
# below -100: no monthly temperature in degrees Celsius comes near either,
# while Kelvin always lies above 150 and tenths of a degree mostly outside.
implausible_temperature_rows <- function(x, look) {
  if (length(look) == 0L) return(integer(0))
  v <- x[look, , drop = FALSE]
  finite <- is.finite(v)
  counted <- rowSums(finite)
  # Rows without a finite month, the sea of a grid of land, have none off;
  # where they are most of those looked at, the others are looked at alone.
  some <- which(counted > 0)
  if (length(some) < length(look) / 2) {
    look <- look[some]
    v <- v[some, , drop = FALSE]
    finite <- finite[some, , drop = FALSE]
    counted <- counted[some]
  }
  off <- finite & (v > 150 | v < -100)
  look[rowSums(off) > counted / 2]
}

# The rows with a negative month, and those whose every finite month is
# below 0.05 while some month is above 0 (metres, or a flux in kg m-2 s-1,
# rather than millimetres a month; places whose only months other than 0
# are negative have the other warning). The driest month (bio14, or rowMin)
# settles the first for rows without a missing month; the wettest (bio13),
# or else a yearly total (bio12) of 1 or more, settles the second.
prec_suspects <- function(prec, bio) {
  driest <- bio[[14L]]
  if (is.null(driest)) driest <- native("rowMin", prec)
  negative <- if (length(driest) == 0L || isTRUE(min(driest) >= 0)) integer(0) else which(driest < 0)
  unknown <- which(is.na(driest))

  wettest <- bio[[13L]]
  if (!is.null(wettest)) {
    all_wet <- length(wettest) == 0L ||
      isTRUE(min(wettest) >= 0.05 && max(wettest) < Inf)
    wet <- if (all_wet) TRUE else is.finite(wettest) & wettest >= 0.05
  } else if (!is.null(bio[[12L]])) {
    wet <- bio[[12L]] >= 1
  } else {
    wettest <- native("rowMax", prec)
    wet <- is.finite(wettest) & wettest >= 0.05
  }
  look <- if (isTRUE(all(wet))) unknown else which(is.na(driest) | !wet | is.na(wet))
  tiny <- integer(0)
  if (length(look) > 0L) {
    v <- prec[look, , drop = FALSE]
    # Rows missing every month, the sea of a grid of land, are neither;
    # where they are most of those looked at, the others are looked at alone.
    known <- which(rowSums(!is.na(v)) > 0)
    if (length(known) < length(look) / 2) {
      look <- look[known]
      v <- v[known, , drop = FALSE]
    }
    negative <- sort(union(negative, look[rowSums(v < 0, na.rm = TRUE) > 0]))
    finite <- is.finite(v)
    large <- rowSums(finite & v >= 0.05) > 0
    some <- rowSums(finite & v > 0) > 0
    tiny <- look[!large & some]
  }
  list(negative = negative, prec_unit = tiny)
}

# One warning for each kind of suspect input that `counts` found.
warn_suspect_inputs <- function(counts, fn) {
  count <- function(kind) if (kind %in% names(counts)) counts[[kind]] else 0
  places <- function(k) sprintf(if (k == 1) "%s place" else "%s places",
                                format(k, big.mark = ","))
  messages <- c(
    swapped = "`tmin` is above `tmax` in some month at %s; are `tmin` and `tmax` swapped?",
    negative = "`prec` is negative in some month at %s; check its sign and unit.",
    temperature_unit = paste("the temperatures look like Kelvin or tenths of a degree at %s",
                             "(most monthly values above 150 or below -100); convert them",
                             "to degrees Celsius."),
    prec_unit = paste("`prec` looks like metres or a flux in kg m-2 s-1 at %s",
                      "(every monthly value below 0.05, some above 0); convert it to",
                      "millimetres per month.")
  )
  for (kind in suspect_kinds) {
    k <- count(kind)
    if (isTRUE(k > 0)) {
      warning(sprintf("%s(): %s The variables are computed as given.", fn,
                      sprintf(messages[[kind]], places(k))), call. = FALSE)
    }
  }
  invisible(counts)
}
