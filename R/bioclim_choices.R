# The choices bioclim() and bioclim_years() take besides their inputs: which
# variables, and by which convention. Checked once into one list that the
# matrix and raster paths both read.

bioclim_columns <- paste0("bio", 1:19)

# Variables by what they are computed from.
tmean_vars <- c(1L, 4L, 8:11, 18L, 19L)
tmin_vars <- c(2L, 3L, 6L, 7L)
tmax_vars <- c(2L, 3L, 5L, 7L)
prec_vars <- c(8L, 9L, 12:19)

# The checked choices of `fn`: `vars` as column numbers in the order asked,
# the conventions as single values, the quarters' windows as a matrix of
# months (one row per window, in the order they are tried) and whether
# createWWCD's own windows are those.
bioclim_choices <- function(fn, vars = 1:19, seasonality = c("sample", "population"),
                            prec_offset = 0, quarter = c("moving", "calendar"),
                            period = 3) {
  vars <- check_vars(fn, vars)
  seasonality <- one_of(fn, seasonality, c("sample", "population"), "seasonality")
  if (!is.numeric(prec_offset) || length(prec_offset) != 1L || is.object(prec_offset) ||
      !is.finite(prec_offset)) {
    stop_in(fn, sprintf("`prec_offset` must be one finite number; it is %s.",
                        show_value(prec_offset)))
  }
  quarter <- one_of(fn, quarter, c("moving", "calendar"), "quarter")
  if (!is.numeric(period) || length(period) != 1L || is.object(period) ||
      is.na(period) || !period %in% 1:6) {
    stop_in(fn, sprintf("`period` must be a whole number of months from 1 to 6; it is %s.",
                        show_value(period)))
  }
  period <- as.integer(period)
  if (quarter == "calendar" && period != 3L) {
    stop_in(fn, sprintf("`period` applies to moving windows only: calendar quarters are 3 months, and `period` is %d.",
                        period))
  }
  list(
    vars = vars, seasonality = seasonality, prec_offset = as.double(prec_offset),
    windows = window_months(quarter, period),
    through_createWWCD = quarter == "moving" && period == 3L
  )
}

# `vars` as distinct column numbers in 1..19, from numbers or "bio<k>" names.
check_vars <- function(fn, vars) {
  if (is.character(vars) && !is.object(vars)) {
    k <- match(vars, bioclim_columns)
    unknown <- vars[is.na(k)]
    if (length(unknown) > 0L) {
      stop_in(fn, sprintf("`vars` must name variables \"bio1\" to \"bio19\"; %s %s not one.",
                          paste(vapply(unknown, show_value, ""), collapse = ", "),
                          if (length(unknown) == 1L) "is" else "are"))
    }
  } else if (is.numeric(vars) && !is.object(vars)) {
    bad <- vars[is.na(vars) | !vars %in% 1:19]
    if (length(bad) > 0L) {
      stop_in(fn, sprintf("`vars` must be numbers of variables from 1 to 19; %s %s not.",
                          paste(vapply(bad, show_value, ""), collapse = ", "),
                          if (length(bad) == 1L) "is" else "are"))
    }
    k <- as.integer(vars)
  } else {
    stop_in(fn, sprintf("`vars` must be numbers from 1 to 19 or names \"bio1\" to \"bio19\"; it is %s.",
                        show_value(vars)))
  }
  if (length(k) == 0L) stop_in(fn, "`vars` must choose at least one variable.")
  twice <- unique(k[duplicated(k)])
  if (length(twice) > 0L) {
    stop_in(fn, sprintf("`vars` must choose each variable once; %s %s given more than once.",
                        paste(bioclim_columns[twice], collapse = ", "),
                        if (length(twice) == 1L) "is" else "are"))
  }
  k
}

# Which inputs the chosen variables read: the temperature variables take
# `tmean` when it is given and else tmin and tmax through createTmean().
inputs_read <- function(choices, given_tmean) {
  vars <- choices$vars
  uses_tmean <- any(vars %in% tmean_vars)
  c(tmin = any(vars %in% tmin_vars) || (uses_tmean && !given_tmean),
    tmax = any(vars %in% tmax_vars) || (uses_tmean && !given_tmean),
    tmean = uses_tmean && given_tmean,
    prec = any(vars %in% prec_vars))
}
