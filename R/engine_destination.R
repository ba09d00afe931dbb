# Where a result goes, checked once per call and carried down as one object,
# and the files on the way there: every file is written under a temporary
# name beside its destination (with its sidecars) and renamed into place when
# complete, so that no file appears under the user's name half-written.

# The destination of a run: list(path, vrt, parts, temporary,
# parts_temporary, in_memory, temporary_result, wopt). `path` is the full
# path of `filename` ("" for none), `parts` the folder kept beside a .vrt,
# `temporary` the name a file is written under before it takes `path`,
# `parts_temporary` the folder the parts are written to. `in_memory` says
# the result stays in memory, `temporary_result` that it goes to a VRT in
# terra's temporary folder. `fits` is read only when no file is asked for.
destination <- function(filename, overwrite, inputs, wopt, fn, fits) {
  check_filename(filename, fn)
  check_flag(overwrite, "overwrite", fn)
  wopt <- write_options(wopt, list(), fn)
  if (filename == "") {
    in_memory <- !isTRUE(wopt[["todisk"]]) && fits
    terra_tmp <- terra::terraOptions(print = FALSE)$tempdir
    return(list(path = "", vrt = FALSE, parts = NULL, temporary = NULL,
                parts_temporary = tempfile("blocks_", terra_tmp),
                in_memory = in_memory, temporary_result = !in_memory,
                wopt = wopt))
  }
  path <- normalizePath(filename, mustWork = FALSE)
  vrt <- is_vrt(path)
  parts <- if (vrt) parts_folder(path)
  check_replaceable(path, parts, overwrite, inputs, fn)
  list(path = path, vrt = vrt, parts = parts, temporary = temporary_name(path),
       parts_temporary = temporary_name(path, ".parts"), in_memory = FALSE,
       temporary_result = FALSE, wopt = wopt)
}

# The result may be written: its folder exists, it replaces nothing without
# `overwrite`, and no input is read from it or its parts.
check_replaceable <- function(path, parts, overwrite, inputs, fn) {
  if (!dir.exists(dirname(path))) {
    stop_in(fn, sprintf("the folder of `filename` does not exist: %s.",
                        dirname(path)))
  }
  taken <- c(path, parts)
  taken <- taken[file.exists(taken)]
  if (!overwrite && length(taken) > 0L) {
    stop_in(fn, sprintf("%s exists; use overwrite = TRUE to replace it.",
                        paste(taken, collapse = " and ")))
  }
  sources <- unlist(lapply(inputs, terra::sources))
  sources <- normalizePath(sources[sources != ""], mustWork = FALSE)
  inside <- sources == path
  if (!is.null(parts)) inside <- inside | startsWith(sources, paste0(parts, "/"))
  if (any(inside)) {
    stop_in(fn, sprintf("the input %s cannot be the same file as the result.",
                        sources[inside][1L]))
  }
}

is_vrt <- function(filename) grepl("\\.vrt$", filename, ignore.case = TRUE)

# Where the parts of a .vrt result live: a folder beside it, named after it.
parts_folder <- function(filename) {
  paste0(sub("\\.vrt$", "", filename, ignore.case = TRUE), "_parts")
}

# A fresh name in the folder of `path`, hidden, keeping its extension so
# that GDAL picks the same format.
temporary_name <- function(path, ext = NULL) {
  base <- basename(path)
  if (is.null(ext)) {
    ext <- tools::file_ext(base)
    ext <- if (nzchar(ext)) paste0(".", ext) else ""
  }
  stem <- if (nzchar(tools::file_ext(base))) tools::file_path_sans_ext(base) else base
  tempfile(paste0(".", stem, "-incomplete-"), dirname(path), ext)
}

# terra and GDAL may write sidecar files (".aux.xml", ".aux.json") beside a
# raster: they go wherever the raster goes.
sidecars <- function(path) {
  found <- list.files(dirname(path), all.files = TRUE, full.names = TRUE)
  found[startsWith(basename(found), paste0(basename(path), "."))]
}

remove_with_sidecars <- function(path) {
  unlink(c(path, sidecars(path)), recursive = TRUE)
}

# A folder that a worker may still write into (one left running after an
# interrupt): renamed first, so that nothing can appear under its name while
# it is emptied, nor a part be renamed into it.
remove_folder <- function(dir) {
  gone <- paste0(dir, ".gone")
  if (file.rename(dir, gone)) dir <- gone
  unlink(dir, recursive = TRUE)
}

move_into_place <- function(tmp, path, fn) {
  for (s in sidecars(tmp)) {
    file.rename(s, paste0(path, substring(s, nchar(tmp) + 1L)))
  }
  if (!file.rename(tmp, path)) {
    stop_in(fn, sprintf("cannot move the finished result to %s.", path))
  }
}

# The finished parts take the folder beside the .vrt, the VRT its name; an
# earlier result under these names stays whole until both are in place.
publish_vrt <- function(dir, parts, dest, template, strips, layouts, fn) {
  folder <- dest$parts
  old <- NULL
  if (dir.exists(folder)) {
    old <- temporary_name(folder, ".old")
    file.rename(folder, old)
  }
  ok <- FALSE
  on.exit(if (!ok) {
    unlink(folder, recursive = TRUE)
    if (!is.null(old)) file.rename(old, folder)
  })
  if (!file.rename(dir, folder)) {
    stop_in(fn, sprintf("cannot move the parts of the result to %s.", folder))
  }
  write_vrt(file.path(folder, parts), dest$path, template, strips, layouts, fn)
  ok <- TRUE
  if (!is.null(old)) unlink(old, recursive = TRUE)
}

open_result <- function(path, template) {
  r <- terra::rast(path)
  names(r) <- names(template)
  r
}
