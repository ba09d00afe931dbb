# The inputs as workers receive them. A SpatRaster cannot travel between
# processes, and terra's wrap() of a raster in files keeps its files but not
# what the session set on them, so each input goes as a recipe: its files
# (a NetCDF subdataset by its variable), the layers it takes from each, and
# the settings it carries beyond them (NA flags, scales and offsets, a
# window, a moved extent), read back through terra's accessors and set again
# on the files the worker opens.
#
# What no accessor gives back (the open options of rast(opts = ), the file
# a path relative to some working directory names on another machine) the
# recipe cannot carry, so the recipe also holds a few cells as this session
# reads them: a worker reads the same cells of what it reopened, and a run
# goes to the workers only where they read the same bits. That check, not
# the recipe, is what makes a run give the same numbers on workers.

# The recipe of `x`, a raster whose layers all come from files, with the
# cells this session reads at sample_places(x) (NULL where it cannot read
# them, or without `cells`: the workers' error then names the file).
input_recipe <- function(x, cells = TRUE) {
  layers <- terra::sources(x, nlyr = TRUE, bands = TRUE)
  sids <- unique(layers$sid)
  flags <- terra::NAflag(x)
  variables <- terra::varnames(x)
  windowed <- terra::window(x)
  extent <- as.vector(terra::ext(x))
  files <- lapply(seq_along(sids), function(i) {
    in_file <- which(layers$sid == sids[i])
    window <- windowed[in_file[1L]]
    path <- layers$source[in_file[1L]]
    list(path = path, subds = subdataset_of(path, variables[i]),
         bands = layers$bands[in_file], na_flag = flags[i], window = window,
         extent = if (window) unwindowed_extent(x[[in_file]]) else extent)
  })
  places <- sample_places(x)
  list(files = files, extent = extent, scoff = terra::scoff(x),
       places = places,
       cells = if (cells) probe(read_samples(x, places)))
}

# The variable to reopen `path` at, or NULL when the path opens it alone.
# terra 1.9 gives the file alone as the source of a NetCDF subdataset, and
# the file opened again reads its variables in name order.
subdataset_of <- function(path, variable) {
  if (is.na(variable) || !nzchar(variable) || !file.exists(path)) return(NULL)
  found <- tryCatch(terra::describe(path, sds = TRUE)$var,
                    error = function(e) NULL, warning = function(w) NULL)
  if (length(found) > 1L && variable %in% found) variable else NULL
}

# The extent of `x` before its window, in the coordinates the session gave
# it. On a copy: terra 1.7.3 removes a window from every raster sharing it.
unwindowed_extent <- function(x) {
  x <- terra::deepcopy(x)
  terra::window(x) <- NULL
  as.vector(terra::ext(x))
}

# The raster a recipe describes, opened from its files. Each setting is set
# only where the file as opened reads otherwise, as the session did.
reopen_input <- function(recipe) {
  # Opened first: an argument of an S4 generic that fails gives an error
  # about the generic.
  files <- open_files(recipe)
  scaled_as(files, recipe$scoff)
}

# The recipe's files, each with its extent, window, layers and NA flag.
open_files <- function(recipe) {
  files <- lapply(recipe$files, function(f) {
    r <- if (is.null(f$subds)) terra::rast(f$path) else terra::rast(f$path, subds = f$subds)
    if (!identical(as.vector(terra::ext(r)), f$extent)) terra::ext(r) <- f$extent
    if (f$window) terra::window(r) <- terra::ext(recipe$extent)
    every_band <- length(f$bands) == terra::nlyr(r) &&
      all(f$bands == seq_len(terra::nlyr(r)))
    if (!every_band) r <- r[[f$bands]]
    if (!identical(terra::NAflag(r), f$na_flag)) terra::NAflag(r) <- f$na_flag
    r
  })
  if (length(files) == 1L) files[[1L]] else do.call(c, unname(files))
}

scaled_as <- function(r, scoff) {
  if (!identical(terra::scoff(r), scoff)) terra::scoff(r) <- scoff
  r
}

# Whether workers reopening `x` may read what this session reads: its layers
# all come from files, and the raster its recipe opens here carries the
# same layers and settings. Inputs that do not are computed in the session.
# A file this session cannot open is left to the workers, whose error names
# it.
reopens_alike <- function(x) {
  if (!all(terra::sources(x) != "")) return(FALSE)
  recipe <- probe(input_recipe(x, cells = FALSE))
  if (is.null(recipe)) return(FALSE)
  files <- probe(open_files(recipe))
  if (is.null(files)) {
    opens <- function(f) !is.null(probe(terra::rast(f$path)))
    return(!all(vapply(recipe$files, opens, logical(1))))
  }
  # A file's own scaling undone in the session reads as terra 1.9 reads a
  # file opened with rast(raw = TRUE), which no accessor tells apart and
  # whose missing cells are NA where scaled reading gives NaN.
  own <- terra::scoff(files)
  unscaled <- recipe$scoff[, 1L] == 1 & recipe$scoff[, 2L] == 0
  if (any(unscaled & (own[, 1L] != 1 | own[, 2L] != 0))) return(FALSE)
  reopened <- probe(scaled_as(files, recipe$scoff))
  !is.null(reopened) && same_reading(reopened, x)
}

# The value of `expr`, or NULL where it fails. What GDAL warns of on the
# way is the run's to say, when it reads.
probe <- function(expr) {
  tryCatch(suppressWarnings(expr), error = function(e) NULL)
}

same_reading <- function(a, b) {
  identical(dim(a), dim(b)) &&
    identical(as.vector(terra::ext(a)), as.vector(terra::ext(b))) &&
    identical(terra::sources(a, nlyr = TRUE, bands = TRUE),
              terra::sources(b, nlyr = TRUE, bands = TRUE)) &&
    identical(terra::window(a), terra::window(b)) &&
    identical(terra::NAflag(a), terra::NAflag(b)) &&
    identical(terra::scoff(a), terra::scoff(b))
}

# The cells the check reads: the corners, the middle of each edge and the
# centre, and four cells between, each at a few layers (the first, the last
# and three between). Few enough to cost no more than opening the files.
sample_places <- function(x) {
  at <- function(n, f) as.integer(round(1 + (n - 1) * f))
  edges <- c(0, 0.5, 1)
  between <- c(0.21, 0.37, 0.63, 0.79)
  grid <- expand.grid(row = at(nrow(x), edges), col = at(ncol(x), edges))
  cells <- unique(rbind(grid, data.frame(row = at(nrow(x), between),
                                         col = at(ncol(x), between[c(3, 1, 4, 2)]))))
  list(rows = cells$row, cols = cells$col,
       layers = unique(at(terra::nlyr(x), c(0, 0.29, 0.5, 0.71, 1))))
}

# The cells of `x` at `places`, as terra's block reads give them: a matrix
# of layers by cell.
read_samples <- function(x, places) {
  x <- x[[places$layers]]
  terra::readStart(x)
  on.exit(terra::readStop(x))
  vapply(seq_along(places$rows), function(k) {
    terra::readValues(x, row = places$rows[k], nrows = 1L, col = places$cols[k],
                      ncols = 1L)
  }, numeric(length(places$layers)))
}

# Where the cells `x` reads differ from those of its recipe, bit for bit (NA
# and NaN apart): NULL where none does, else list(row, col, layer, here,
# there) of the first.
sample_difference <- function(x, recipe) {
  if (is.null(recipe$cells)) return(NULL)
  got <- read_samples(x, recipe$places)
  if (identical(got, recipe$cells, num.eq = FALSE)) return(NULL)
  same <- mapply(function(a, b) identical(a, b, num.eq = FALSE),
                 as.vector(got), as.vector(recipe$cells))
  if (!identical(dim(got), dim(recipe$cells))) same <- FALSE
  k <- which(!same)[1L]
  cell <- (k - 1L) %/% length(recipe$places$layers) + 1L
  list(row = recipe$places$rows[cell], col = recipe$places$cols[cell],
       layer = recipe$places$layers[(k - 1L) %% length(recipe$places$layers) + 1L],
       here = as.vector(recipe$cells)[k], there = as.vector(got)[k])
}

# The files of a recipe, for messages.
recipe_files <- function(recipe) {
  paths <- vapply(recipe$files, function(f) {
    if (is.null(f$subds)) f$path else sprintf("%s (variable %s)", f$path, f$subds)
  }, "")
  paste(unique(paths), collapse = ", ")
}

# On a worker: the inputs of a job reopened from their recipes, in the
# session's working directory (restored by `restore`, from in_folder()), and
# each checked against the cells the session read. Stops naming the input
# that cannot be opened or that reads otherwise (class
# "ombrelux_unlike_input").
reopen_inputs <- function(recipes, fn) {
  labels <- names(recipes)
  if (is.null(labels)) labels <- paste0("input ", seq_along(recipes))
  inputs <- lapply(seq_along(recipes), function(i) {
    name <- labels[i]
    recipe <- recipes[[i]]
    # GDAL's warnings on the way to an error say what the error says.
    warned <- list()
    x <- tryCatch(withCallingHandlers(reopen_input(recipe), warning = function(w) {
      warned[[length(warned) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }), error = function(e) {
      stop_in(fn, sprintf("a worker cannot open `%s` from %s: %s", name,
                          recipe_files(recipe), conditionMessage(e)))
    })
    for (w in warned) warning(w)
    differs <- tryCatch(sample_difference(x, recipe), error = function(e) {
      stop_in(fn, sprintf("a worker cannot read `%s` from %s: %s", name,
                          recipe_files(recipe), conditionMessage(e)))
    })
    if (!is.null(differs)) unlike_input(name, recipe, differs, fn)
    x
  })
  names(inputs) <- names(recipes)
  inputs
}

unlike_input <- function(name, recipe, d, fn) {
  e <- tryCatch(stop_in(fn, sprintf(
    "a worker reads `%s` from %s otherwise than this session (row %d, column %d, layer %d: %s there, %s here), and would compute other numbers. Give the workers the files and working directory of this session, or compute here with `future::plan(\"sequential\")`.",
    name, recipe_files(recipe), d$row, d$col, d$layer, format(d$there, digits = 17),
    format(d$here, digits = 17))), ombrelux_error = function(e) e)
  class(e) <- c("ombrelux_unlike_input", class(e))
  stop(e)
}

# On a worker: which inputs of a job it reads as the session does, by name:
# "alike", "unlike" or "unopened" (this session could not read them either:
# left to the run, whose error names the file).
reading_on_worker <- function(job) {
  job <- unserialize(job)
  restore <- in_folder(job$wd)
  on.exit(restore())
  vapply(job$recipes, function(recipe) {
    if (is.null(recipe$cells)) return("unopened")
    alike <- tryCatch(is.null(sample_difference(reopen_input(recipe), recipe)),
                      error = function(e) FALSE)
    if (alike) "alike" else "unlike"
  }, "")
}

# Moves to `wd`, the session's working directory, where it exists (a
# cluster node may not have it, and then the check tells whether its own
# reads the same files); returns the function that moves back.
in_folder <- function(wd) {
  old <- getwd()
  moved <- !is.null(wd) && !identical(wd, old) &&
    !inherits(try(setwd(wd), silent = TRUE), "try-error")
  function() if (moved) setwd(old)
}
