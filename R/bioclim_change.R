# bioclim() of change climates (downscale_change(lazy = TRUE)): each block's
# fine tmin, tmax and prec are made in memory from the coarse change fields
# and the baseline, and never written, so that a global fine run neither
# writes nor reads back 36 fine layers. The numbers are those of bioclim()
# on the change climates written out in double precision.

is_change_climate <- function(x) inherits(x, "ombrelux_change")

# bioclim() where some inputs are change climates and the others
# SpatRasters on the grid of their baselines; errors name `fn`.
bioclim_changes <- function(fn, tmin, tmax, prec, tmean, filename, overwrite,
                            wopt, dots, choices) {
  need_package("terra", fn)
  given <- list(tmin = tmin, tmax = tmax, prec = prec)
  if (!is.null(tmean)) given$tmean <- tmean
  grids <- lapply(names(given), function(arg) {
    x <- given[[arg]]
    if (is_change_climate(x)) return(x$inputs$baseline)
    check_spatraster(x, arg, fn, like_others = TRUE)
    check_monthly_layers(x, arg, fn)
    x
  })
  names(grids) <- names(given)
  for (arg in names(grids)[-1L]) check_same_grid(grids[[arg]], grids$tmin, arg, "tmin", fn)
  wopt <- write_options(wopt, dots, fn)

  read <- given[names(which(inputs_read(choices, !is.null(tmean))))]
  plans <- bioclim_unit_plans(fn, read)
  inputs <- list()
  parts <- list()
  protect <- list()
  making <- 0
  for (arg in names(read)) {
    x <- read[[arg]]
    if (is_change_climate(x)) {
      keys <- paste0(arg, ".", names(x$inputs))
      inputs[keys] <- x$inputs
      parts[[arg]] <- list(inputs = keys, args = x$args)
      protect <- c(protect, x$protect)
      making <- max(making, x$copies)
    } else {
      inputs[[arg]] <- x
      parts[[arg]] <- list(inputs = arg, plan = drop_idle_plan(plans[[arg]]))
    }
  }
  out <- terra::rast(grids$tmin, nlyrs = length(choices$vars))
  names(out) <- bioclim_columns[choices$vars]
  v <- length(choices$vars)
  # As bioclim() counts its blocks, with the work of making one change
  # climate's months at a time.
  computes_tmean <- is.null(tmean) && any(choices$vars %in% tmean_vars)
  quarters <- any(choices$vars %in% c(8:11, 16:19))
  copies <- block_copies(v, read = 12 * length(read),
                         work = 12 * computes_tmean + 8 * quarters + v + 12 * making)
  done <- run_blocks(out, inputs, bioclim_change_block,
                     list(choices = choices, parts = parts), fn, filename,
                     overwrite, wopt, copies,
                     netcdf = list(variable = names(out),
                                   longname = unname(bioclim_long_names[names(out)]),
                                   units = bioclim_units(names(out), lapply(plans, `[[`, "to"))),
                     protect = c(inputs, protect, grids))
  if (length(done$status) > 0L) warn_suspect_inputs(done$status, fn)
  for (arg in names(parts)) {
    x <- read[[arg]]
    if (is_change_climate(x) && x$args$change == "ratio") {
      fine <- done$status[paste0(arg, ".difference")]
      warn_ratio_limits(x$coarse_status, c(difference = unname(fine)), x$limits, fn)
    }
  }
  done$raster
}

# One block of rows: each input's 12 months of its cells, made or read,
# then bioclim()'s computation and its counts of suspect places.
bioclim_change_block <- function(inputs, row, nrows, args) {
  v <- list()
  made <- numeric(0)
  for (arg in names(args$parts)) {
    part <- args$parts[[arg]]
    if (is.null(part$args)) {
      cells <- apply_unit_plan(terra::readValues(inputs[[arg]], row = row, nrows = nrows),
                               part$plan)
    } else {
      own <- inputs[part$inputs]
      names(own) <- substring(part$inputs, nchar(arg) + 2L)
      cells <- change_block(own, row, nrows, part$args)
      if (is.list(cells)) {
        made[paste0(arg, ".difference")] <- cells$status[["difference"]]
        cells <- cells$values
      }
    }
    dim(cells) <- c(length(cells) %/% 12L, 12L)
    v[[arg]] <- cells
  }
  bio <- bioclim_matrix(v$tmin, v$tmax, v$prec, v$tmean, args$choices, check = TRUE)
  status <- c(lengths(attr(bio, "suspect")), made)
  attributes(bio) <- NULL
  list(values = bio, status = status)
}
