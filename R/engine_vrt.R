# The VRT that joins the parts of a result: its XML, written here from the
# layout each part's writer read of it, so that joining opens no part.

# A VRT over the parts, with the layer names, written under a temporary name
# and renamed. The XML is written here from what the processes that wrote
# the parts read of them (part_layout()): terra::vrt() would open every part
# again, which takes longer than computing a small grid on the workers. When
# a layout is missing, terra::vrt() does it. GDAL names the parts relative to
# the VRT's folder.
write_vrt <- function(parts, vrt, template, strips, layouts, fn) {
  tmp <- temporary_name(vrt)
  on.exit(unlink(tmp))
  layer_names <- names(template)
  known <- length(layouts) == length(parts) &&
    all(vapply(layouts, function(l) !is.null(l) && length(l$type) == length(layer_names),
               logical(1)))
  xml <- if (known) {
    vrt_xml(parts, dirname(vrt), template, strips, layouts)
  } else {
    terra_vrt_xml(parts, tmp, layer_names, fn)
  }
  written <- tryCatch({
    writeLines(xml, tmp)
    TRUE
  }, error = function(e) e, warning = function(w) w)
  if (!isTRUE(written)) {
    stop_in(fn, sprintf("cannot write %s: %s", vrt, conditionMessage(written)))
  }
  move_into_place(tmp, vrt, fn)
}

# A VRTDataset of one VRTRasterBand per layer, each taking its rows from the
# parts in turn through a SimpleSource; a part's no-data value is its
# band's, so NA stays NA whatever the data type.
vrt_xml <- function(parts, folder, template, strips, layouts) {
  ncol <- ncol(template)
  nlyr <- terra::nlyr(template)
  num <- function(x) sprintf("%.17g", x)
  wkt <- terra::crs(template)
  transform <- paste(num(c(terra::xmin(template), terra::xres(template), 0,
                           terra::ymax(template), 0, -terra::yres(template))),
                     collapse = ", ")
  first <- layouts[[1L]]
  element <- function(tag, values) {
    ifelse(is.na(values), NA_character_,
           sprintf("    <%s>%s</%s>", tag, values, tag))
  }
  # The range of each layer over the parts, as terra recorded it in each:
  # without it, opening the VRT opens every part to ask.
  range_of <- function(what, f) {
    out <- do.call(f, c(lapply(layouts, function(l) {
      if (is.null(l[[what]])) rep(NA_real_, nlyr) else l[[what]]
    }), na.rm = TRUE))
    ifelse(is.na(out), NA_character_, num(out))
  }
  low <- range_of("minimum", pmin)
  high <- range_of("maximum", pmax)
  statistics <- ifelse(is.na(low) | is.na(high), NA_character_,
                       sprintf("    <Metadata><MDI key=\"STATISTICS_MINIMUM\">%s</MDI><MDI key=\"STATISTICS_MAXIMUM\">%s</MDI></Metadata>",
                               low, high))
  band_head <- rbind(
    sprintf("  <VRTRasterBand dataType=\"%s\" band=\"%d\">", first$type, seq_len(nlyr)),
    element("Description", escape_xml(names(template))),
    element("NoDataValue", first$nodata),
    element("Offset", first$offset),
    element("Scale", first$scale),
    statistics)
  relative <- ifelse(dirname(parts) == folder, basename(parts),
                     file.path(basename(dirname(parts)), basename(parts)))
  rows <- as.integer(vapply(strips, `[[`, 0, "nrows"))
  tops <- as.integer(vapply(strips, `[[`, 0, "row")) - 1L
  block <- vapply(layouts, `[[`, c(0, 0), "block")
  # One source per part and layer, parts varying fastest.
  part <- rep(seq_along(parts), times = nlyr)
  band <- rep(seq_len(nlyr), each = length(parts))
  type <- vapply(layouts, `[[`, character(nlyr), "type")[cbind(band, part)]
  sources <- rbind(
    "    <SimpleSource>",
    sprintf("      <SourceFilename relativeToVRT=\"1\">%s</SourceFilename>",
            escape_xml(relative[part])),
    sprintf("      <SourceBand>%d</SourceBand>", band),
    sprintf("      <SourceProperties RasterXSize=\"%d\" RasterYSize=\"%d\" DataType=\"%s\" BlockXSize=\"%d\" BlockYSize=\"%d\" />",
            ncol, rows[part], type, as.integer(block[1L, part]), as.integer(block[2L, part])),
    sprintf("      <SrcRect xOff=\"0\" yOff=\"0\" xSize=\"%d\" ySize=\"%d\" />",
            ncol, rows[part]),
    sprintf("      <DstRect xOff=\"0\" yOff=\"%d\" xSize=\"%d\" ySize=\"%d\" />",
            tops[part], ncol, rows[part]),
    "    </SimpleSource>")
  # A column per band: its head, its sources, its end.
  bands <- rbind(band_head, matrix(sources, ncol = nlyr), "  </VRTRasterBand>")
  xml <- c(sprintf("<VRTDataset rasterXSize=\"%d\" rasterYSize=\"%d\">", ncol,
                   nrow(template)),
           if (nzchar(wkt)) sprintf("  <SRS>%s</SRS>", escape_xml(wkt)),
           sprintf("  <GeoTransform>%s</GeoTransform>", transform),
           as.vector(bands),
           "</VRTDataset>")
  xml[!is.na(xml)]
}

# What a part's bands say the VRT must repeat, read with gdalinfo (terra's
# describe()): data type, block size, no-data value, offset and scale of
# each band; NULL when its report is not understood.
part_layout <- function(path) {
  info <- tryCatch(terra::describe(path), error = function(e) character(0))
  head_pattern <- "^Band ([0-9]+) Block=([0-9]+)x([0-9]+) Type=([A-Za-z0-9]+).*$"
  at <- grep(head_pattern, info, perl = TRUE)
  if (length(at) == 0L) return(NULL)
  head <- function(group) sub(head_pattern, group, info[at], perl = TRUE)
  if (!identical(as.integer(head("\\1")), seq_along(at))) return(NULL)
  info <- sub("^\\s+", "", info, perl = TRUE)
  # The band each line belongs to.
  owner <- findInterval(seq_along(info), at)
  field <- function(prefix, value = function(x) substring(x, nchar(prefix) + 1L)) {
    lines <- which(owner > 0L & startsWith(info, prefix))
    lines <- lines[!duplicated(owner[lines])]
    out <- rep(NA_character_, length(at))
    out[owner[lines]] <- value(info[lines])
    out
  }
  offset_scale <- "^Offset: ([^,]+),\\s+Scale:(.+)$"
  statistic <- function(key) suppressWarnings(as.numeric(field(key)))
  list(type = head("\\4"),
       block = as.numeric(c(head("\\2")[1L], head("\\3")[1L])),
       nodata = field("NoData Value="),
       offset = field("Offset: ", function(x) sub(offset_scale, "\\1", x, perl = TRUE)),
       scale = field("Offset: ", function(x) sub(offset_scale, "\\2", x, perl = TRUE)),
       minimum = statistic("STATISTICS_MINIMUM="),
       maximum = statistic("STATISTICS_MAXIMUM="))
}

# The XML terra::vrt() writes over the parts, with the layer names added.
terra_vrt_xml <- function(parts, tmp, layer_names, fn) {
  tryCatch(terra::vrt(parts, tmp, overwrite = TRUE),
           error = function(e) {
             stop_in(fn, sprintf("cannot write %s: %s", tmp, conditionMessage(e)))
           })
  xml <- readLines(tmp)
  bands <- grep("<VRTRasterBand", xml)
  described <- vector("list", 2L * length(bands) + 1L)
  from <- 1L
  for (b in seq_along(bands)) {
    described[[2L * b - 1L]] <- xml[from:bands[b]]
    described[[2L * b]] <- sprintf("    <Description>%s</Description>",
                                   escape_xml(layer_names[b]))
    from <- bands[b] + 1L
  }
  described[[2L * length(bands) + 1L]] <- xml[from:length(xml)]
  unlist(described)
}

escape_xml <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  gsub(">", "&gt;", x, fixed = TRUE)
}
