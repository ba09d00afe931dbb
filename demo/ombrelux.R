# The 19 bioclimatic variables for the Colorado stations (normals 1961-1990),
# written to a CSV file, with maps and checks drawn as PNG files; their
# monthly temperature downscaled from a coarse grid to held-out stations; and
# the change from 1961-1990 to 1968-1997 brought onto held-out stations by
# change factors.

library(ombrelux)

out_dir <- file.path(getwd(), "demo-output")
dir.create(out_dir, showWarnings = FALSE)

stations <- colorado$stations
grid <- colorado$elevation
degc <- "\u00b0C"

bio <- bioclim(colorado$tmin, colorado$tmax, colorado$prec)
complete <- stats::complete.cases(bio)

cat("ombrelux demo: bioclimatic variables for", nrow(stations),
    "stations in and around Colorado,\nfrom their monthly normals 1961-1990",
    "(data: ?colorado).\n\n")
cat(sprintf("%d stations have all 36 monthly normals and so all 19 variables;\n",
            sum(complete)))
cat(sprintf("the other %d miss at least one month (%d miss them all) and get NA\n",
            sum(!complete), sum(rowSums(!is.na(bio)) == 0)))
cat("for the variables that depend on the missing months.\n\n")

shown <- data.frame(
  variable = c("bio1", "bio4", "bio5", "bio6", "bio12", "bio15", "bio18"),
  meaning = c("annual mean temperature", "temperature seasonality",
              "max temperature of the warmest month",
              "min temperature of the coldest month", "annual precipitation",
              "precipitation seasonality", "precipitation of the warmest quarter"),
  unit = c(degc, paste0("0.01 ", degc), degc, degc, "mm", "%", "mm")
)
values <- bio[complete, shown$variable, drop = FALSE]
cat("Over the", sum(complete), "complete stations:\n")
cat(sprintf("  %-6s %-37s %8s %8s %8s\n", "", "", "min", "median", "max"))
for (k in seq_len(nrow(shown))) {
  v <- values[, k]
  cat(sprintf("  %-6s %-37s %8.1f %8.1f %8.1f  %s\n", shown$variable[k],
              shown$meaning[k], min(v), stats::median(v), max(v), shown$unit[k]))
}

extreme <- function(label, variable, pick, unit) {
  i <- pick(ifelse(complete, bio[, variable], NA))
  cat(sprintf("  %-9s %-13s %5.0f m   %s = %6.1f %s\n", label, stations$name[i],
              stations$elev[i], variable, bio[i, variable], unit))
}
cat("\nExtremes:\n")
extreme("warmest", "bio1", which.max, degc)
extreme("coldest", "bio1", which.min, degc)
extreme("wettest", "bio12", which.max, "mm")
extreme("driest", "bio12", which.min, "mm")

csv <- file.path(out_dir, "colorado_bioclim.csv")
utils::write.csv(cbind(stations, bio), csv, row.names = FALSE)

# Maps: stations coloured by a variable over the elevation grid in greys,
# with a colour bar for the variable and a grey bar for the elevation.
elev_breaks <- seq(500, 4500, by = 500)
elev_greys <- grDevices::grey.colors(length(elev_breaks) - 1, start = 0.97,
                                     end = 0.45)

# A vertical bar of classes: one band per class, the breaks at its edges.
class_bar <- function(cols, breaks, label) {
  bands <- seq_along(cols)
  graphics::image(1, bands, matrix(bands, 1), col = cols, axes = FALSE,
                  xlab = "", ylab = "")
  graphics::axis(4, at = c(bands - 0.5, length(bands) + 0.5), labels = breaks,
                 las = 1, cex.axis = 0.85)
  graphics::mtext(label, side = 4, line = 3.2, cex = 0.85)
  graphics::box()
}

station_map <- function(file, variable, breaks, palette, title, unit) {
  v <- bio[, variable]
  ok <- !is.na(v)
  cols <- grDevices::hcl.colors(length(breaks) - 1, palette, rev = TRUE)
  class <- findInterval(v[ok], breaks, all.inside = TRUE)
  grDevices::png(file, width = 1250, height = 880, res = 120)
  on.exit(grDevices::dev.off())
  graphics::layout(matrix(1:3, 1), widths = c(7.6, 1, 1))
  graphics::par(cex = 1)
  graphics::par(mar = c(7.5, 4.5, 3.5, 0.5))
  # The map panel takes the grid's own shape (a degree of longitude is
  # cos(39 deg) of a degree of latitude here), so the grid fills it.
  half <- c(diff(grid$x[1:2]), diff(grid$y[1:2])) / 2
  xlim <- range(grid$x) + c(-1, 1) * half[1]
  ylim <- range(grid$y) + c(-1, 1) * half[2]
  graphics::plot.new()
  room <- graphics::par("pin")
  shape <- diff(xlim) * cos(39 * pi / 180) / diff(ylim)
  graphics::par(pin = if (room[1] / room[2] > shape) {
    c(room[2] * shape, room[2])
  } else {
    c(room[1], room[1] / shape)
  })
  graphics::plot.window(xlim, ylim, xaxs = "i", yaxs = "i")
  graphics::image(grid, col = elev_greys, breaks = elev_breaks, add = TRUE)
  graphics::title(main = title)
  lon_at <- seq(-109, -101, by = 1)
  lat_at <- seq(37, 41, by = 1)
  graphics::axis(1, at = lon_at, labels = paste0(-lon_at, "\u00b0W"))
  graphics::axis(2, at = lat_at, labels = paste0(lat_at, "\u00b0N"), las = 1)
  graphics::box()
  graphics::rect(-109.05, 37, -102.04, 41, border = "grey25", lty = 2)
  graphics::points(stations$lon[!ok], stations$lat[!ok], pch = 4, cex = 0.6,
                   col = "grey35")
  graphics::points(stations$lon[ok], stations$lat[ok], pch = 21, cex = 1.3,
                   bg = cols[class])
  graphics::legend("bottom", inset = c(0, -0.13), xpd = NA, horiz = TRUE,
                   bty = "n", cex = 0.85,
                   legend = c(sprintf("%s known (%d)", variable, sum(ok)),
                              sprintf("%s missing (%d)", variable, sum(!ok)),
                              "Colorado border"),
                   pch = c(21, 4, NA), lty = c(NA, NA, 2),
                   col = c("black", "grey35", "grey25"),
                   pt.bg = c(cols[length(cols) %/% 2], NA, NA))
  graphics::mtext(sprintf(paste("Of the %d stations, %d have the monthly normals %s needs",
                                "and %d have all 36 normals (all 19 variables)."),
                          nrow(stations), sum(ok), variable, sum(complete)),
                  side = 1, line = 4.3, cex = 0.8)
  graphics::par(mar = c(7.5, 0.8, 3.5, 4.2))
  class_bar(cols, breaks, unit)
  class_bar(elev_greys, elev_breaks, "elevation of the grid, m")
}

plots <- c(
  bio1 = file.path(out_dir, "bio1_map.png"),
  bio12 = file.path(out_dir, "bio12_map.png"),
  lapse = file.path(out_dir, "bio1_elevation.png"),
  interp = file.path(out_dir, "elevation_interpolated.png")
)
station_map(plots[["bio1"]], "bio1", seq(-2, 14, by = 1), "RdYlBu",
            "Annual mean temperature (bio1), 1961-1990", paste("bio1,", degc))
# Most stations get 250 to 500 mm a year, a few mountain passes over 1000.
station_map(plots[["bio12"]], "bio12",
            c(150, 200, 250, 300, 350, 400, 450, 500, 600, 700, 850, 1000, 1200),
            "YlGnBu", "Annual precipitation (bio12), 1961-1990", "bio12, mm")

# Lapse rate: the fall of annual mean temperature with height.
has_bio1 <- !is.na(bio[, "bio1"])
elev_km <- stations$elev[has_bio1] / 1000
fit <- stats::lm(bio[has_bio1, "bio1"] ~ elev_km)
slope <- unname(stats::coef(fit)[2])
grDevices::png(plots[["lapse"]], width = 900, height = 700, res = 120)
graphics::par(mar = c(4.5, 4.5, 3, 1), las = 1)
graphics::plot(stations$elev[has_bio1], bio[has_bio1, "bio1"], pch = 21,
               bg = grDevices::adjustcolor("firebrick", 0.5),
               xlab = "Station elevation (m)",
               ylab = paste0("Annual mean temperature, bio1 (", degc, ")"),
               main = "Annual mean temperature against elevation")
graphics::abline(stats::coef(fit)[1], slope / 1000, lwd = 2, col = "navy")
graphics::legend("topright", lwd = 2, col = "navy", bty = "n",
                 legend = sprintf("least squares: %.2f %s per km, R\u00b2 = %.2f",
                                  slope, degc, summary(fit)$r.squared))
grDevices::dev.off()
cat(sprintf("\nLapse rate: bio1 falls by %.2f %s per km of elevation\n",
            -slope, degc))
cat(sprintf("(least squares over the %d stations with bio1, R^2 = %.2f).\n",
            sum(has_bio1), summary(fit)$r.squared))

# The elevation grid sampled at the stations, against their own records.
if ("interp2pnts" %in% getNamespaceExports("ombrelux")) {
  at_station <- interp2pnts(grid$z, grid$x, grid$y, stations$lon, stations$lat,
                            method = "bicubic")
  inside <- !is.na(at_station)
  diff_m <- at_station[inside] - stations$elev[inside]
  grDevices::png(plots[["interp"]], width = 800, height = 760, res = 120)
  graphics::par(mar = c(4.5, 4.5, 3, 1), las = 1)
  lims <- range(stations$elev[inside], at_station[inside])
  graphics::plot(stations$elev[inside], at_station[inside], pch = 21,
                 bg = grDevices::adjustcolor("darkgreen", 0.5), asp = 1,
                 xlim = lims, ylim = lims, xlab = "Recorded station elevation (m)",
                 ylab = "Grid elevation at the station, bicubic (m)",
                 main = "Elevation grid interpolated at the stations")
  graphics::abline(0, 1, col = "grey30", lty = 2)
  graphics::legend("topleft", bty = "n", lty = c(2, NA), col = "grey30",
                   legend = c("equal elevations",
                              sprintf("median |difference| %.0f m, %d stations",
                                      stats::median(abs(diff_m)), sum(inside))))
  grDevices::dev.off()
  cat(sprintf("Elevation grid at %d stations (bicubic): median |grid - recorded| = %.0f m,",
              sum(inside), stats::median(abs(diff_m))),
      sprintf("largest %.0f m;\n%d stations lie outside the grid (NA).\n",
              max(abs(diff_m)), sum(!inside)))
  high <- stations$elev[inside] > 2500
  cat(sprintf(paste0("Stations above 2500 m lie %.0f m below the grid on average: they sit\n",
                     "in valleys, and a 4 km cell averages the slopes around them.\n"),
              mean(diff_m[high])))
} else {
  plots <- plots[names(plots) != "interp"]
  cat("interp2pnts() is not in this build yet: no interpolation plot.\n")
}

# Downscaling: a 0.5 degree grid of monthly mean temperature made from half
# of the stations (each cell the mean of its stations, with their mean
# elevation), brought to the other half, without and with lapse rates.
if ("downscale" %in% getNamespaceExports("ombrelux") &&
    requireNamespace("terra", quietly = TRUE)) {
  tmean <- (colorado$tmin + colorado$tmax) / 2
  set.seed(1961)
  usable <- which(stats::complete.cases(tmean))
  train <- sort(sample(usable, length(usable) %/% 2))
  test <- setdiff(usable, train)
  coarse <- terra::rast(nrows = 10, ncols = 17, xmin = -109.5, xmax = -101,
                        ymin = 36.5, ymax = 41.5, crs = "EPSG:4326")
  cell <- terra::cellFromXY(coarse, cbind(stations$lon[train], stations$lat[train]))
  per_cell <- function(v) {
    m <- matrix(NA_real_, terra::ncell(coarse), NCOL(v))
    sums <- rowsum(as.matrix(v), cell)
    m[as.integer(rownames(sums)), ] <- sums / as.vector(table(cell))
    terra::rast(coarse, nlyrs = ncol(m), vals = m)
  }
  coarse_t <- per_cell(tmean[train, ])
  names(coarse_t) <- month.abb
  coarse_elev <- per_cell(stations$elev[train])
  # One rate per month, fitted on the stations that made the grid.
  rates <- apply(tmean[train, ], 2, function(t) {
    unname(stats::coef(stats::lm(t ~ stations$elev[train]))[2])
  })
  sites <- stations[test, c("lon", "lat")]
  recorded <- tmean[test, ]
  plain <- downscale(coarse_t, sites, to_elev = stations$elev[test])
  lifted <- downscale(coarse_t, sites, lapse = rates, from_elev = coarse_elev,
                      to_elev = stations$elev[test])
  local <- downscale(coarse_t, sites, lapse = "local", from_elev = coarse_elev,
                     to_elev = stations$elev[test])
  mae <- function(p) stats::median(abs(p - recorded), na.rm = TRUE)
  cat(sprintf(paste0("\nDownscaling: %d cells of 0.5 degrees from %d stations, to the other %d\n",
                     "(monthly mean temperature, bicubic, gaps filled), median |error|:\n"),
              sum(!is.na(terra::values(coarse_elev))), length(train), length(test)))
  shown <- c("without lapse rate" = mae(plain),
             "monthly lapse rates" = mae(lifted),
             "local lapse rates" = mae(local))
  cat(sprintf("  %-20s %.2f %s\n", names(shown), shown, degc), sep = "")
  cat(sprintf(paste0("The monthly rates (%.1f to %.1f %s per km) are fitted on the grid's own\n",
                     "stations over the whole region; few coarse cells have enough stations\n",
                     "around them to fit a local rate on.\n"),
              1000 * min(rates), 1000 * max(rates), degc))

  plots <- c(plots, downscale = file.path(out_dir, "downscale_stations.png"))
  grDevices::png(plots[["downscale"]], width = 800, height = 760, res = 120)
  graphics::par(mar = c(4.5, 4.5, 3, 1), las = 1)
  lims <- range(recorded, plain, lifted, na.rm = TRUE)
  graphics::plot(recorded, plain, pch = 20, cex = 0.6, asp = 1, xlim = lims,
                 ylim = lims, col = grDevices::adjustcolor("grey40", 0.6),
                 xlab = paste0("Recorded monthly mean temperature (", degc, ")"),
                 ylab = paste0("Downscaled (", degc, ")"),
                 main = "Downscaled 0.5 degree grid at held-out stations")
  graphics::points(recorded, lifted, pch = 20, cex = 0.6,
                   col = grDevices::adjustcolor("firebrick", 0.6))
  graphics::abline(0, 1, lty = 2)
  graphics::legend("topleft", bty = "n", pch = 20,
                   col = c("grey40", "firebrick"),
                   legend = c(sprintf("without lapse rate, median |error| %.2f", mae(plain)),
                              sprintf("monthly lapse rates, median |error| %.2f", mae(lifted))))
  grDevices::dev.off()
}

# Change factors on real stations: 0.5 degree grids of the 1961-1990 and
# 1968-1997 normals of the stations with monthly series, the change between
# them brought onto the other stations' own 1961-1990 normals, checked
# against those stations' recorded 1968-1997 normals.
if (all(c("normals", "downscale_change") %in% getNamespaceExports("ombrelux")) &&
    requireNamespace("terra", quietly = TRUE)) {
  s <- colorado_series
  grid05 <- terra::rast(nrows = 10, ncols = 17, xmin = -109.5, xmax = -101,
                        ymin = 36.5, ymax = 41.5, crs = "EPSG:4326")
  cell <- terra::cellFromXY(grid05, cbind(s$stations$lon, s$stations$lat))
  # Each cell and month the mean of the stations that have that month.
  cell_means <- function(v) {
    inside <- !is.na(cell)
    sums <- rowsum(v[inside, ], cell[inside], na.rm = TRUE)
    counts <- rowsum(1 * !is.na(v[inside, ]), cell[inside])
    m <- matrix(NA_real_, terra::ncell(grid05), 12)
    m[as.integer(rownames(sums)), ] <- ifelse(counts > 0, sums / counts, NA)
    terra::rast(grid05, nlyrs = 12, vals = m, names = month.abb)
  }
  mean_of <- function(a, b) (a + b) / 2
  checks <- list(
    temperature = list(series = mean_of(s$tmin, s$tmax), change = "difference",
                       reference = mean_of(s$others$reference$tmin, s$others$reference$tmax),
                       later = mean_of(s$others$later$tmin, s$others$later$tmax),
                       unit = degc, digits = 2),
    precipitation = list(series = s$prec, change = "ratio",
                         reference = s$others$reference$prec,
                         later = s$others$later$prec, unit = "mm", digits = 1))
  checks <- lapply(checks, function(v) {
    ref <- normals(v$series, 1961:1990)
    later <- normals(v$series, 1968:1997)
    # The same stations in both periods, month by month: a change made of
    # stations opening and closing is no change of climate.
    both <- !is.na(ref) & !is.na(later)
    ref[!both] <- NA
    later[!both] <- NA
    coarse_ref <- cell_means(ref)
    coarse_later <- cell_means(later)
    # The other stations, wherever a month has both normals.
    known <- !is.na(v$reference) & !is.na(v$later)
    used <- rowSums(known) > 0
    baseline <- data.frame(s$others$stations[used, c("lon", "lat")],
                           v$reference[used, ])
    recorded <- ifelse(known[used, ], v$later[used, ], NA)
    changed <- downscale_change(coarse_later, coarse_ref, baseline, change = v$change)
    plain <- downscale(coarse_later, baseline[c("lon", "lat")])
    mae <- function(p) stats::median(abs(p - recorded), na.rm = TRUE)
    c(v, list(low = sum(terra::values(coarse_ref) < 1, na.rm = TRUE),
              grid_stations = sum(rowSums(both) > 0),
              grid_complete = sum(rowSums(both) == 12),
              cells = sum(rowSums(!is.na(terra::values(coarse_ref))) > 0),
              stations = sum(used), complete = sum(rowSums(known[used, ]) == 12),
              months = sum(known), recorded = recorded, changed = changed,
              plain = plain, errors = c(change = mae(changed), plain = mae(plain),
                                        none = mae(v$reference[used, ]))))
  })
  t <- checks$temperature
  p <- checks$precipitation
  cat(sprintf(paste0(
    "\nChange factors: 0.5 degree grids of the 1961-1990 and 1968-1997 normals of\n",
    "the stations with monthly series (?colorado_series), each cell and month\n",
    "the mean of its stations; the change brought onto the other stations' own\n",
    "1961-1990 normals by downscale_change() (bilinear), against downscale() of\n",
    "the 1968-1997 grid (bicubic), both with the gaps filled.\n",
    "  grids from  %d stations in %d cells for temperature (%d with all 12 months\n",
    "              of both periods), %d in %d cells for precipitation (%d)\n",
    "  checked at  %d stations for temperature (%d complete; %d station-months\n",
    "              with both normals recorded), %d for precipitation (%d; %d)\n",
    "Median |error| of the 1968-1997 normals at the checked stations:\n"),
    t$grid_stations, t$cells, t$grid_complete, p$grid_stations, p$cells,
    p$grid_complete, t$stations, t$complete, t$months, p$stations, p$complete,
    p$months))
  cat(sprintf("  %-40s %11s %14s\n", "", "temperature", "precipitation"))
  row <- function(label, what) {
    cat(sprintf("  %-40s %8.*f %-2s %11.*f %-2s\n", label, t$digits, t$errors[[what]],
                t$unit, p$digits, p$errors[[what]], p$unit))
  }
  row("downscale_change(), difference / ratio", "change")
  row("downscale() of the 1968-1997 grid", "plain")
  row("the 1961-1990 normals, unchanged", "none")
  cat(sprintf(paste0(
    "Temperature is the monthly mean of tmin and tmax, its change a difference;\n",
    "precipitation's change is a ratio (%d coarse cell-months below the 1 mm\n",
    "floor took the difference). A change that differs within a 0.5 degree\n",
    "cell is not in the grid, so not in the result either.\n"), p$low))

  plots <- c(plots, change = file.path(out_dir, "change_factors_stations.png"))
  grDevices::png(plots[["change"]], width = 1400, height = 720, res = 120)
  graphics::par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1), las = 1)
  for (v in list(t, p)) {
    lims <- range(v$recorded, v$changed, v$plain, na.rm = TRUE)
    label <- if (identical(v, t)) "monthly mean temperature" else "monthly precipitation"
    graphics::plot(v$recorded, v$plain, pch = 20, cex = 0.6, asp = 1,
                   xlim = lims, ylim = lims,
                   col = grDevices::adjustcolor("grey40", 0.6),
                   xlab = sprintf("Recorded 1968-1997 %s (%s)", label, v$unit),
                   ylab = sprintf("Predicted (%s)", v$unit),
                   main = sprintf("%s, %d held-out stations", label, v$stations))
    graphics::points(v$recorded, v$changed, pch = 20, cex = 0.6,
                     col = grDevices::adjustcolor("firebrick", 0.6))
    graphics::abline(0, 1, lty = 2)
    graphics::legend("bottomright", bg = "white", box.col = "grey70", pch = 20, col = c("grey40", "firebrick"),
                     legend = c(sprintf("downscale() of the 1968-1997 grid,\nmedian |error| %.*f %s",
                                        v$digits, v$errors[["plain"]], v$unit),
                                sprintf("downscale_change(%s),\nmedian |error| %.*f %s",
                                        v$change, v$digits, v$errors[["change"]], v$unit)),
                     y.intersp = 1.6)
  }
  grDevices::dev.off()
}

cat("\nWritten to ", out_dir, ":\n", sep = "")
cat(paste0("  ", basename(c(csv, plots)), collapse = "\n"), "\n")
