# Where a result goes, checked once per call and carried down as one object,
# and the files on the way there: every file is written under a temporary
# name beside its destination (with its sidecars) and moved into place when
# complete, so that no file appears under the user's name half-written and,
# without `overwrite`, none is replaced.

# The destination of a run: list(path, format, vrt, parts, overwrite,
# temporary, parts_temporary, part_prefix, in_memory, temporary_result,
# wopt). `path` is the absolute path of `filename` ("" for none), `format`
# the GDAL driver of the result, `parts` the folder kept beside a .vrt,
# `temporary` the name a file is written under before it takes `path` (for
# no filename, the VRT of a result too large for memory), `parts_temporary`
# the folder the parts are written to, `part_prefix` what their names start
# with. `in_memory` says the result stays in memory, `temporary_result` that
# it goes to terra's temporary folder. `fits` is read only when no file is
# asked for.
destination <- function(filename, overwrite, inputs, wopt, fn, fits) {
  check_filename(filename, fn)
  check_flag(overwrite, "overwrite", fn)
  wopt <- write_options(wopt, list(), fn)
  format <- result_format(filename, wopt, fn)
  # Decided: the engine names the GDAL driver of each file it writes.
  wopt[["filetype"]] <- NULL
  if (filename == "") {
    in_memory <- !isTRUE(wopt[["todisk"]]) && fits
    # Named as terra names its own temporary files, so that
    # terra::tmpFiles() lists them and removes them with `remove = TRUE`;
    # terra offers no other way to hand it a file.
    terra_tmp <- absolute_path(terra::terraOptions(print = FALSE)$tempdir)
    if (!in_memory) check_terra_tempdir(terra_tmp, fn)
    stem <- sprintf("%s_%d", basename(tempfile("spat_")), Sys.getpid())
    return(list(path = "", format = format, vrt = FALSE, parts = NULL, overwrite = FALSE,
                temporary = file.path(terra_tmp, paste0(stem, ".vrt")),
                parts_temporary = terra_tmp, part_prefix = paste0(stem, "_"),
                in_memory = in_memory, temporary_result = !in_memory,
                wopt = wopt))
  }
  path <- absolute_path(filename)
  vrt <- format == "VRT"
  parts <- if (vrt) parts_folder(path)
  check_name_length(path, parts, fn)
  check_replaceable(path, parts, overwrite, inputs, fn)
  list(path = path, format = format, vrt = vrt, parts = parts, overwrite = overwrite,
       temporary = temporary_name(path),
       parts_temporary = temporary_name(path, ".parts"), part_prefix = "",
       in_memory = FALSE, temporary_result = FALSE, wopt = wopt)
}

# The result may be written: its folder exists and takes new files, it
# replaces nothing without `overwrite` (a file, the sidecars GDAL would read
# as its own, its folder of parts) and no folder of parts the package did
# not write, and no input reads from it or its parts.
check_replaceable <- function(path, parts, overwrite, inputs, fn) {
  folder <- dirname(path)
  if (!dir.exists(folder)) {
    stop_in(fn, sprintf("the folder of `filename` does not exist: %s.", folder))
  }
  if (dir.exists(path)) {
    stop_in(fn, sprintf("`filename` must name a file; %s is a folder.", path))
  }
  if (file.access(folder, 2L) != 0L) {
    stop_in(fn, sprintf("cannot write %s: no permission to write in its folder %s.",
                        path, folder))
  }
  if (!is.null(parts) && file.exists(parts)) {
    if (!dir.exists(parts)) {
      stop_in(fn, sprintf("%s, the folder the parts of %s go to, is a file, so it is not replaced; move it away or choose another `filename`.",
                          parts, basename(path)))
    }
    check_parts_folder(parts, fn, path)
  }
  taken <- c(path, if (!file.exists(path)) sidecars_of(path), parts)
  taken <- taken[file.exists(taken)]
  if (!overwrite && length(taken) > 0L) stop_exists(fn, taken)
  check_not_read(path, parts, inputs, fn)
}

# Names up to NAME_MAX bytes, as on every common file system.
name_max <- 255L

# The names written beside the result fit the file system: the longest is a
# temporary one with a sidecar, which a name that fits may still overrun.
check_name_length <- function(path, parts, fn) {
  base <- basename(path)
  sidecar <- max(nchar(sidecar_suffixes))
  temporary <- function(p, ext = NULL) {
    name <- temporary_pattern(p, ext)
    paste0(name$pattern, strrep("f", tempfile_digits), name$ext)
  }
  written <- c(base, paste0(c(base, temporary(path), temporary(path, ".tif")),
                            strrep("x", sidecar)),
               paste0(temporary(path, ".parts"), ".gone"),
               if (!is.null(parts)) c(basename(parts), temporary(parts, ".old")))
  longest <- max(nchar(enc2utf8(written), type = "bytes"))
  if (longest <= name_max) return(invisible())
  own <- nchar(enc2utf8(base), type = "bytes")
  stop_in(fn, sprintf("the name of `filename` is too long for the file system: %s has %d bytes, and the temporary names written beside it are up to %d bytes longer, beyond the %d bytes a file name may have; use a name of at most %d bytes.",
                      base, own, longest - own, name_max, own - (longest - name_max)))
}

# Without a filename, a result too large for memory goes to terra's
# temporary folder, which must take new files.
check_terra_tempdir <- function(dir, fn) {
  why <- if (!dir.exists(dir)) "does not exist" else if (file.access(dir, 2L) != 0L) {
    "takes no new files (no permission to write there)"
  }
  if (is.null(why)) return(invisible())
  stop_in(fn, sprintf("cannot write the temporary result: terra's temporary folder %s %s; choose another with terra::terraOptions(tempdir = ), or give a `filename`.",
                      dir, why))
}

stop_exists <- function(fn, taken) {
  stop_in(fn, sprintf(if (length(taken) == 1L) "%s exists; use overwrite = TRUE to replace it." else
                        "%s exist; use overwrite = TRUE to replace them.",
                      paste(taken, collapse = " and ")))
}

# No input reads the result's file or its parts, directly, through a VRT or
# as a subdataset: replacing them would destroy the input as it is read.
check_not_read <- function(path, parts, inputs, fn) {
  read <- files_read(inputs)
  if (length(read) == 0L) return(invisible())
  result <- unique(c(path, if (file.exists(path)) normalizePath(path)))
  inside <- read %in% result
  if (!is.null(parts)) {
    folders <- unique(c(parts, if (dir.exists(parts)) normalizePath(parts)))
    for (f in folders) inside <- inside | startsWith(read, paste0(f, "/"))
  }
  if (any(inside)) {
    stop_in(fn, sprintf("an input reads %s, which cannot be the same file as the result; write the result to another file.",
                        read[inside][1L]))
  }
}

# The parts folders the package writes hold a marker naming the result
# they belong to and listing its parts.
parts_marker <- ".ombrelux-parts"

mark_parts_folder <- function(dir, parts, result) {
  writeLines(c("Parts of a raster written by the R package ombrelux.",
               paste0("result: ", basename(result)), parts),
             file.path(dir, parts_marker))
}

# A parts folder may be replaced only when the package wrote it for this
# result (two names differing in case share one folder) and it holds
# nothing else: its marker, the parts it lists and their sidecars.
check_parts_folder <- function(folder, fn, path) {
  marker <- file.path(folder, parts_marker)
  if (!file.exists(marker)) {
    stop_in(fn, sprintf("the folder %s was not written by ombrelux, so it is not replaced; move it away or choose another `filename`.",
                        folder))
  }
  lines <- readLines(marker, warn = FALSE)[-1L]
  owner <- startsWith(lines, "result: ")
  parts <- lines[!owner]
  # Markers of earlier releases name no result.
  if (any(owner) && !(basename(path) %in% substring(lines[owner], 9L))) {
    stop_in(fn, sprintf("the folder %s holds the parts of %s, not of %s, so it is not replaced; choose another `filename`.",
                        folder, substring(lines[owner][1L], 9L), basename(path)))
  }
  found <- list.files(folder, all.files = TRUE, recursive = TRUE,
                      include.dirs = TRUE, no.. = TRUE)
  files <- !dir.exists(file.path(folder, found))
  ours <- found == parts_marker |
    files & found %in% c(parts, outer(parts, sidecar_suffixes, paste0))
  if (!all(ours)) {
    stop_in(fn, sprintf("the folder %s holds files ombrelux did not write (%s), so it is not replaced; move them away or choose another `filename`.",
                        folder, paste(found[!ours], collapse = ", ")))
  }
}

# The folder and names of the parts of a run: a fresh folder marked as the
# package's, or names in terra's temporary folder for a temporary result.
# Returns the parts' full paths.
start_parts <- function(dest, n, fn) {
  parts <- sprintf("%spart-%0*d.tif", dest$part_prefix, nchar(n), seq_len(n))
  dir <- dest$parts_temporary
  if (!dest$temporary_result) {
    made <- tryCatch(dir.create(dir), warning = function(w) conditionMessage(w))
    if (!isTRUE(made)) {
      stop_writing(fn, dest$path, sprintf("cannot create the folder of its parts: %s",
                                          if (is.character(made)) made else dir))
    }
    mark_parts_folder(dir, parts, dest$path)
  }
  file.path(dir, parts)
}

# Removes the parts of a run that did not finish.
discard_parts <- function(dest, parts) {
  if (dest$temporary_result) {
    for (p in c(parts, dest$temporary)) remove_with_sidecars(p)
  } else {
    remove_folder(dest$parts_temporary)
  }
}

# An error about writing the result, naming the user's file (`shown`), not
# the temporary one, and saying when the disk is full or write-protected.
stop_writing <- function(fn, shown, message) {
  why <- if (grepl("No space left|disk space|disk full|ENOSPC|not enough space",
                   message, ignore.case = TRUE)) {
    "there is no space left on its disk"
  } else if (grepl("Permission denied|Read-only file system|EACCES|EROFS",
                   message, ignore.case = TRUE)) {
    "no permission to write there"
  }
  stop_in(fn, sprintf("cannot write %s%s: %s", shown,
                      if (is.null(why)) "" else paste0(" (", why, ")"),
                      message))
}

# Where the parts of a .vrt result live: a folder beside it, named after it.
parts_folder <- function(filename) {
  paste0(sub("\\.vrt$", "", filename, ignore.case = TRUE), "_parts")
}

# A fresh name in the folder of `path`, hidden behind one dot, keeping its
# extension so that GDAL picks the same format.
temporary_name <- function(path, ext = NULL) {
  name <- temporary_pattern(path, ext)
  tempfile(name$pattern, dirname(path), name$ext)
}

temporary_pattern <- function(path, ext = NULL) {
  base <- basename(path)
  if (is.null(ext)) {
    ext <- tools::file_ext(base)
    ext <- if (nzchar(ext)) paste0(".", ext) else ""
  }
  stem <- if (nzchar(tools::file_ext(base))) tools::file_path_sans_ext(base) else base
  list(pattern = paste0(".", sub("^[.]+", "", stem), "-incomplete-"), ext = ext)
}

# The most hex digits tempfile() adds to a pattern: a process id (at most
# 2^22 on Linux) and a random number below 2^31.
tempfile_digits <- 15L

# The sidecars GDAL and terra write beside a raster, and read as its own.
sidecar_suffixes <- c(".aux.xml", ".aux.json", ".ovr", ".msk")

# The sidecars of a file the engine wrote under a temporary name (".aux.xml",
# ".aux.json"): they go wherever the file goes.
sidecars <- function(path) {
  found <- list.files(dirname(path), all.files = TRUE, full.names = TRUE)
  found[startsWith(basename(found), paste0(basename(path), "."))]
}

# The sidecars beside a user's file: only those GDAL and terra read as its
# own, so that a user's "b.tif.bak" is never taken for one.
sidecars_of <- function(path) {
  found <- paste0(path, sidecar_suffixes)
  found[file.exists(found) & !dir.exists(found)]
}

remove_with_sidecars <- function(path) {
  unlink(c(path, sidecars(path)), recursive = TRUE)
}

# A folder that a worker may still write into (one left running after an
# interrupt): renamed first, so that nothing can appear under its name while
# it is emptied, nor a part be renamed into it.
remove_folder <- function(dir) {
  if (!dir.exists(dir)) return(invisible())
  gone <- paste0(dir, ".gone")
  if (suppressWarnings(file.rename(dir, gone))) dir <- gone
  unlink(dir, recursive = TRUE)
}

# Gives the finished file `tmp` (and its sidecars) the name `path`, and
# takes away the sidecars of the file it replaces, which GDAL would read as
# the new file's. With `overwrite` a rename, which replaces any file of that
# name at once; without, a hard link, which fails if the name is taken: of
# two runs to one new name, the second then fails instead of replacing the
# first's result.
move_into_place <- function(tmp, path, fn, overwrite = TRUE) {
  new <- sidecars(tmp)
  # Old sidecars aside first: a stop then pairs no file with the other's.
  aside <- if (overwrite) set_aside(sidecars_of(path), path, fn) else character(0)
  placed <- FALSE
  on.exit(if (placed) unlink(aside) else put_back(aside))
  if (overwrite) {
    if (!suppressWarnings(file.rename(tmp, path))) {
      stop_writing(fn, path, "cannot move the finished result into place.")
    }
  } else {
    link_into_place(tmp, path, fn)
  }
  placed <- TRUE
  for (s in new) {
    file.rename(s, paste0(path, substring(s, nchar(tmp) + 1L)))
  }
}

# Renames the sidecars `found` of `path` to hidden temporary names; returns
# those names, named by the sidecars' own.
set_aside <- function(found, path, fn) {
  aside <- character(0)
  for (s in found) {
    to <- temporary_name(path, substring(s, nchar(path) + 1L))
    if (!suppressWarnings(file.rename(s, to))) {
      put_back(aside)
      stop_writing(fn, path, sprintf("cannot move aside %s, the sidecar of the file it replaces; the earlier result is left as it was.",
                                     s))
    }
    aside[s] <- to
  }
  aside
}

put_back <- function(aside) {
  for (s in names(aside)) file.rename(aside[[s]], s)
}

link_into_place <- function(tmp, path, fn) {
  reason <- NULL
  linked <- withCallingHandlers(file.link(tmp, path), warning = function(w) {
    reason <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  if (linked) {
    unlink(tmp)
    return(invisible())
  }
  if (file.exists(path) || !is.na(Sys.readlink(path)) && nzchar(Sys.readlink(path))) {
    stop_exists(fn, path)
  }
  if (!is.null(reason) && grepl("No space|Permission denied|Read-only", reason,
                                ignore.case = TRUE)) {
    stop_writing(fn, path, reason)
  }
  # A file system without hard links (FAT, some network shares): the name
  # was free a moment ago, and a rename takes it; another run that takes it
  # in between is replaced, which only a hard link can rule out.
  if (!suppressWarnings(file.rename(tmp, path))) {
    stop_writing(fn, path, "cannot move the finished result into place.")
  }
}

# The finished parts take the folder beside the .vrt, the VRT its name; an
# earlier result under these names stays whole until both are in place.
# Without `overwrite` the folder is claimed by creating it, which fails if
# it exists, and the VRT by a hard link; with it, only a folder of parts the
# package wrote is replaced.
publish_vrt <- function(dir, parts, dest, template, strips, layouts, fn) {
  folder <- dest$parts
  old <- NULL
  ours <- FALSE
  if (dest$overwrite) {
    if (dir.exists(folder)) {
      check_parts_folder(folder, fn, dest$path)
      old <- temporary_name(folder, ".old")
      if (!suppressWarnings(file.rename(folder, old))) {
        stop_writing(fn, dest$path, sprintf("cannot move the earlier parts %s aside; the earlier result is left as it was.",
                                            folder))
      }
    }
  } else {
    claimed <- suppressWarnings(dir.create(folder))
    if (!claimed) {
      if (file.exists(folder)) stop_exists(fn, folder)
      stop_writing(fn, dest$path, sprintf("cannot create the folder %s.", folder))
    }
    ours <- TRUE
  }
  ok <- FALSE
  on.exit(if (!ok) {
    if (ours) unlink(folder, recursive = TRUE)
    if (!is.null(old) && !suppressWarnings(file.rename(old, folder))) {
      warning(sprintf("%s(): the earlier parts of %s are kept in %s.", fn,
                      dest$path, old), call. = FALSE)
    }
  })
  # Renaming onto the empty folder just claimed replaces it on POSIX; where
  # it does not, the empty folder goes first.
  moved <- suppressWarnings(file.rename(dir, folder) ||
    (ours && unlink(folder, recursive = TRUE) == 0L && file.rename(dir, folder)))
  if (!moved) {
    stop_writing(fn, dest$path, sprintf("cannot move its parts to %s.", folder))
  }
  ours <- TRUE
  write_vrt(file.path(folder, parts), dest$path, template, strips, layouts, fn,
            overwrite = dest$overwrite)
  ok <- TRUE
  if (!is.null(old)) unlink(old, recursive = TRUE)
}

# The finished result, its layers named and ordered as the template's
# (`netcdf`, the layout of a NetCDF result, says where each layer is).
open_result <- function(path, template, netcdf = NULL) {
  if (!is.null(netcdf)) return(open_netcdf(path, template, netcdf))
  r <- terra::rast(path)
  names(r) <- names(template)
  times <- layer_times(template)
  if (!identical(file_times(times), times)) r <- set_layer_times(r, times)
  r
}
