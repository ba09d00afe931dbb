# The files the inputs of a run really read: terra's sources() names a VRT
# or a subdataset, and the result must not replace what lies behind either.

# The full paths of the files `inputs` read, following subdataset names to
# their file and VRTs to the files they name, VRTs within VRTs included.
files_read <- function(inputs) {
  todo <- unlist(lapply(inputs, terra::sources), use.names = FALSE)
  todo <- unique(todo[!is.na(todo) & nzchar(todo)])
  seen <- character(0)
  while (length(todo) > 0L) {
    file <- source_file(todo[1L])
    todo <- todo[-1L]
    if (file %in% seen) next
    seen <- c(seen, file)
    if (is_vrt_file(file)) todo <- c(todo, vrt_source_names(file))
  }
  seen
}

# The file behind one GDAL dataset name: the name itself when it is a file;
# the file part of a subdataset name (NETCDF:"/d/clim.nc":tmin,
# HDF5:"/d/f.h5"://t, GPKG:/d/f.gpkg:table, GTIFF_DIR:2:/d/f.tif), the part
# of its fields that names an existing file, the longest if several; the
# archive of a /vsizip/ or /vsitar/ name. Otherwise the name made absolute,
# which still matches a destination of that name.
source_file <- function(name) {
  if (file.exists(name) && !dir.exists(name)) return(normalizePath(name))
  if (grepl("^/vsi[a-z0-9_]+/", name)) {
    inner <- sub("^/vsi[a-z0-9_]+/", "", name)
    while (nzchar(inner) && !(inner %in% c("/", "."))) {
      if (file.exists(inner) && !dir.exists(inner)) return(normalizePath(inner))
      inner <- dirname(inner)
    }
  }
  fields <- strsplit(name, ":", fixed = TRUE)[[1L]]
  n <- length(fields)
  if (n > 1L) {
    spans <- expand.grid(from = seq_len(n), to = seq_len(n))
    spans <- spans[spans$from <= spans$to, ]
    spans <- spans[order(spans$from - spans$to), ]
    for (k in seq_len(nrow(spans))) {
      candidate <- paste(fields[spans$from[k]:spans$to[k]], collapse = ":")
      candidate <- gsub("^\"|\"$", "", candidate)
      if (nzchar(candidate) && file.exists(candidate) && !dir.exists(candidate)) {
        return(normalizePath(candidate))
      }
    }
  }
  absolute_path(name)
}

# A VRT is XML starting with <VRTDataset, whatever its extension.
is_vrt_file <- function(path) {
  head <- tryCatch(readChar(path, 4096L, useBytes = TRUE), error = function(e) "",
                   warning = function(w) "")
  length(head) == 1L && !is.na(head) && grepl("^\\s*(<\\?xml[^>]*>\\s*)?<VRTDataset",
                                              head, useBytes = TRUE)
}

# The dataset names a VRT reads from: its SourceFilename elements (and the
# SourceDataset of a warped VRT), those relative to the VRT taken from its
# folder.
vrt_source_names <- function(vrt) {
  xml <- paste(readLines(vrt, warn = FALSE), collapse = "\n")
  pattern <- "<(SourceFilename|SourceDataset)([^>]*)>([^<]*)</\\1>"
  found <- regmatches(xml, gregexpr(pattern, xml, perl = TRUE))[[1L]]
  if (length(found) == 0L) return(character(0))
  attributes <- sub(pattern, "\\2", found, perl = TRUE)
  names <- unescape_xml(trimws(sub(pattern, "\\3", found, perl = TRUE)))
  relative <- grepl("relativeToVRT\\s*=\\s*[\"']1[\"']", attributes, perl = TRUE)
  names[relative] <- file.path(dirname(vrt), names[relative])
  unique(names[nzchar(names)])
}

unescape_xml <- function(x) {
  x <- gsub("&lt;", "<", x, fixed = TRUE)
  x <- gsub("&gt;", ">", x, fixed = TRUE)
  x <- gsub("&quot;", "\"", x, fixed = TRUE)
  x <- gsub("&apos;", "'", x, fixed = TRUE)
  gsub("&amp;", "&", x, fixed = TRUE)
}

# `path` as an absolute path, without asking that it exist: its folder
# resolved (symbolic links and all), so that the session, its workers and
# the nodes of a cluster, each in its own working directory, name one file.
absolute_path <- function(path) {
  path <- path.expand(path)
  folder <- normalizePath(dirname(path), mustWork = FALSE)
  if (!grepl("^(/|[A-Za-z]:)", folder)) folder <- file.path(getwd(), folder)
  file.path(folder, basename(path))
}
