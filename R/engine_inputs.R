# The inputs as workers receive them. A SpatRaster cannot travel between
# processes, and terra's wrap() of a raster in files keeps its files but not
# what the session set on them, so each input goes as a recipe: its files,
# the layers it takes from each, and the settings it carries beyond them (NA
# flags, scales and offsets, a window, a moved extent), read back through
# terra's accessors and set again on the files the worker opens.

# The recipe of `x`, a raster whose layers all come from files.
input_recipe <- function(x) {
  layers <- terra::sources(x, nlyr = TRUE, bands = TRUE)
  sids <- unique(layers$sid)
  flags <- terra::NAflag(x)
  windowed <- terra::window(x)
  extent <- as.vector(terra::ext(x))
  files <- lapply(seq_along(sids), function(i) {
    in_file <- which(layers$sid == sids[i])
    window <- windowed[in_file[1L]]
    list(path = layers$source[in_file[1L]], bands = layers$bands[in_file],
         na_flag = flags[i], window = window,
         extent = if (window) unwindowed_extent(x[[in_file]]) else extent)
  })
  list(files = files, extent = extent, scoff = terra::scoff(x))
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
  scaled_as(open_files(recipe), recipe$scoff)
}

# The recipe's files, each with its extent, window, layers and NA flag.
open_files <- function(recipe) {
  files <- lapply(recipe$files, function(f) {
    r <- terra::rast(f$path)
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

# Whether workers reopening `x` read what this session reads: its layers
# all come from files, and the raster its recipe opens here carries the
# same layers and settings. Inputs that do not are computed in the session.
# A file this session cannot open is left to the workers, whose error names
# it.
reopens_alike <- function(x) {
  if (!all(terra::sources(x) != "")) return(FALSE)
  recipe <- tryCatch(input_recipe(x), error = function(e) NULL)
  if (is.null(recipe)) return(FALSE)
  files <- tryCatch(open_files(recipe), error = function(e) NULL)
  if (is.null(files)) {
    opens <- function(f) !is.null(tryCatch(terra::rast(f$path), error = function(e) NULL))
    return(!all(vapply(recipe$files, opens, logical(1))))
  }
  # A file's own scaling undone in the session reads as terra 1.9 reads a
  # file opened with rast(raw = TRUE), which no accessor tells apart and
  # whose missing cells are NA where scaled reading gives NaN.
  own <- terra::scoff(files)
  unscaled <- recipe$scoff[, 1L] == 1 & recipe$scoff[, 2L] == 0
  if (any(unscaled & (own[, 1L] != 1 | own[, 2L] != 0))) return(FALSE)
  reopened <- tryCatch(scaled_as(files, recipe$scoff), error = function(e) NULL)
  !is.null(reopened) && same_reading(reopened, x)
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
