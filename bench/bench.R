# ombrelux against its peers, side by side in one process: base R,
# matrixStats and plain R for the nine matrix routines on 2e6 x 12 doubles;
# terra and fields for interpolation. Prints times (min and median of
# interleaved runs), ratios against the targets, and the memory each call
# allocates. Run by `make bench` with the package installed; bench/setup.sh
# installs the peers. Single-threaded throughout.
#
#   R_LIBS=<lib> Rscript bench/bench.R [matrix] [interp]
#
# Every timed call starts from a collected heap, so a large result lands on
# memory fresh from the system, as in a session that has freed its earlier
# results; on some virtual machines the first touch of those pages costs more
# than a routine's arithmetic. With MALLOC_MMAP_THRESHOLD_=4294967296 and
# MALLOC_TRIM_THRESHOLD_=4294967296 in the environment glibc keeps freed
# memory in the process, and the figures show the routines without that cost.

suppressPackageStartupMessages(library(ombrelux))
options(width = 250)
peers <- c("bench", "matrixStats", "terra", "fields")
missing_peers <- peers[!vapply(peers, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing_peers) > 0) {
  stop(sprintf("bench.R needs %s; run bench/setup.sh.",
               paste(missing_peers, collapse = ", ")), call. = FALSE)
}
sections <- commandArgs(trailingOnly = TRUE)
if (length(sections) == 0) sections <- c("matrix", "interp")

# ---- machine ---------------------------------------------------------------
cpu_model <- function() {
  info <- tryCatch(readLines("/proc/cpuinfo"), error = function(e) character())
  model <- sub(".*:\\s*", "", grep("^model name", info, value = TRUE)[1])
  if (is.na(model)) Sys.info()[["machine"]] else model
}
cpu_flags <- tryCatch(readLines("/proc/cpuinfo"), error = function(e) character())
has_avx2 <- any(grepl("^flags.*\\bavx2\\b", cpu_flags))
malloc_env <- Sys.getenv(c("MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"))
cat(sprintf("ombrelux %s benchmark: %s, %d cores (timings single-threaded), AVX2 %s\n",
            packageVersion("ombrelux"), cpu_model(), parallel::detectCores(),
            if (has_avx2) "yes" else "no"))
cat(sprintf("%s; bench %s, matrixStats %s, terra %s, fields %s\n",
            R.version.string, packageVersion("bench"),
            packageVersion("matrixStats"), packageVersion("terra"),
            packageVersion("fields")))
cat("ratio: median of ours over median of the peer. Memory, in MB allocated per call: by the entry point (.Call),\n",
    "against the size of its result; by the exported R function; by the peer as far as R's allocator sees it\n",
    "(terra's C++ memory is not counted).\n", sep = "")
cat(sprintf("freed memory %s\n\n",
            if (all(nzchar(malloc_env))) "kept by glibc (MALLOC_*_THRESHOLD_ set)"
            else "returned to the system (glibc defaults)"))

# ---- timing ----------------------------------------------------------------
# Runs the functions in turn, round after round, from a collected heap each
# time, until each has run at least `min_runs` times and `budget` seconds
# have passed (at most `max_runs` rounds). Returns seconds, one column each.
time_interleaved <- function(fns, min_runs = 5, max_runs = 15, budget = 10) {
  times <- matrix(NA_real_, 0, length(fns), dimnames = list(NULL, names(fns)))
  start <- bench::hires_time()
  repeat {
    round <- vapply(fns, function(f) {
      invisible(gc(verbose = FALSE))
      t0 <- bench::hires_time()
      f()
      bench::hires_time() - t0
    }, numeric(1))
    times <- rbind(times, round)
    spent <- bench::hires_time() - start
    if (nrow(times) >= max_runs || (nrow(times) >= min_runs && spent > budget)) break
  }
  times
}

# Bytes allocated by R while evaluating f(), as Rprofmem sees them (the
# memory of a peer's C or C++ code outside R's allocator is not counted).
allocated <- function(f) as.numeric(bench::bench_memory(f())$mem_alloc)

vector_bytes <- function(x) as.numeric(utils::object.size(as.vector(unname(x))))

fmt_ms <- function(s) ifelse(is.na(s), "-", sprintf("%.1f", 1000 * s))
fmt_mb <- function(b) ifelse(is.na(b), "-", sprintf("%.1f", b / 2^20))

print_table <- function(rows) {
  table <- do.call(rbind, lapply(rows, as.data.frame, stringsAsFactors = FALSE,
                                 check.names = FALSE))
  print(table, row.names = FALSE, right = FALSE)
  cat("\n")
  invisible(table)
}

# One comparison: our R function (timed) and its entry point (for memory),
# against a peer. `target` is the largest acceptable ratio of the medians.
compare <- function(label, ours, entry, peer_label, peer, target = NA,
                    times = NULL) {
  if (is.null(times)) times <- time_interleaved(list(ours = ours, peer = peer))
  med <- apply(times, 2, stats::median)
  low <- apply(times, 2, min)
  result <- ours()
  ratio <- med[["ours"]] / med[["peer"]]
  entry_bytes <- min(allocated(entry), allocated(entry))
  list(routine = label, `ours ms (min/med)` = paste(fmt_ms(low[["ours"]]), fmt_ms(med[["ours"]]), sep = " / "),
       peer = peer_label,
       `peer ms (min/med)` = paste(fmt_ms(low[["peer"]]), fmt_ms(med[["peer"]]), sep = " / "),
       ratio = sprintf("%.3f", ratio),
       target = if (is.na(target)) "" else sprintf("<= %.2f", target),
       met = if (is.na(target)) "" else if (ratio <= target) "yes" else "NO",
       `entry MB` = fmt_mb(entry_bytes),
       `result MB` = fmt_mb(vector_bytes(result)),
       `entry = result` = if (entry_bytes == vector_bytes(result)) "yes" else "NO",
       `R fn MB` = fmt_mb(allocated(ours)),
       `peer MB` = fmt_mb(allocated(peer)))
}

# The entry point called with its arguments in place, so that evaluating
# the call allocates nothing but what the entry point does.
call_entry <- function(name, ...) {
  call <- as.call(c(list(quote(.Call), name), list(...), PACKAGE = "ombrelux"))
  function() eval(call)
}

# ---- the nine matrix routines ------------------------------------------------
# The warmest, coldest, wettest and driest quarters in plain R: twelve
# quarter sums, then max.col.
quarters_plain <- function(tmean, prec) {
  months <- lapply(0:11, function(k) (k + 0:2) %% 12 + 1)
  months[[12]] <- c(2, 12, 1)
  tq <- vapply(months, function(m) ((tmean[, m[1]] + tmean[, m[2]]) + tmean[, m[3]]) / 3,
               numeric(nrow(tmean)))
  pq <- vapply(months, function(m) (prec[, m[1]] + prec[, m[2]]) + prec[, m[3]],
               numeric(nrow(prec)))
  rows <- seq_len(nrow(tmean))
  pick <- function(q, k) q[cbind(rows, k)]
  warm <- max.col(tq, "first")
  cold <- max.col(-tq, "first")
  wet <- max.col(pq, "first")
  dry <- max.col(-pq, "first")
  cbind(pick(tq, warm), pick(tq, cold), pick(pq, warm), pick(pq, cold),
        pick(pq, wet), pick(pq, dry), pick(tq, wet), pick(tq, dry))
}

if ("matrix" %in% sections) {
  n <- 2e6
  set.seed(42)
  season <- matrix(cos(2 * pi * (1:12 - 7) / 12), n, 12, byrow = TRUE)
  x <- season * 10 + matrix(stats::rnorm(n * 12, sd = 3), n)
  tmin <- x
  tmax <- x + matrix(stats::runif(n * 12, 4, 16), n)
  prec <- matrix(stats::rgamma(n * 12, shape = 1.5, scale = 40), n)
  means <- rowMeans(x)
  totals <- rowSums(prec)

  # Same numbers as the peer (up to the peer's own rounding)?
  agree <- function(a, b) isTRUE(all.equal(unname(a), unname(b), tolerance = 1e-12))
  stopifnot(agree(rowSum(x), rowSums(x)), agree(rowMin(x), matrixStats::rowMins(x)),
            agree(rowSD(x, means), matrixStats::rowSds(x)),
            agree(createWWCD(tmax, prec), quarters_plain(tmax, prec)))

  cat(sprintf("Matrix routines on %g x 12 doubles (%.0f MB per matrix)\n", n,
              8 * n * 12 / 2^20))
  rows <- list()
  sum_times <- time_interleaved(list(ours = function() rowSum(x),
                                     peer = function() rowSums(x),
                                     cols = function() colSums(x)))
  rows[[1]] <- compare("rowSum", function() rowSum(x), call_entry("rowSum", x),
                       "rowSums", function() rowSums(x), 0.35,
                       times = sum_times[, c("ours", "peer")])
  col_times <- sum_times[, c("ours", "cols")]
  colnames(col_times) <- c("ours", "peer")
  rows[[2]] <- compare("rowSum", function() rowSum(x), call_entry("rowSum", x),
                       "colSums (one streaming read)", function() colSums(x), 0.6,
                       times = col_times)
  rows[[3]] <- compare("rowMean", function() rowMean(x), call_entry("rowMean", x),
                       "rowMeans", function() rowMeans(x), 0.35)
  rows[[4]] <- compare("rowMin", function() rowMin(x), call_entry("rowMin", x),
                       "matrixStats::rowMins", function() matrixStats::rowMins(x), 0.35)
  rows[[5]] <- compare("rowMax", function() rowMax(x), call_entry("rowMax", x),
                       "matrixStats::rowMaxs", function() matrixStats::rowMaxs(x), 0.35)
  rows[[6]] <- compare("rowSD", function() rowSD(x, means), call_entry("rowSD", x, means),
                       "matrixStats::rowSds", function() matrixStats::rowSds(x), 0.4)
  rows[[7]] <- compare("rowCov", function() rowCov(prec, totals),
                       call_entry("rowCov", prec, totals),
                       "sqrt(rowSums((x - m)^2) / 11) / m",
                       function() {
                         m <- totals / 12
                         sqrt(rowSums((prec - m)^2) / 11) / m
                       })
  rows[[8]] <- compare("createTmean", function() createTmean(tmax, tmin),
                       call_entry("createTmean", tmax, tmin),
                       "(a + b) * 0.5", function() (tmax + tmin) * 0.5)
  rows[[9]] <- compare("createBio02", function() createBio02(tmax, tmin),
                       call_entry("createBio02", tmax, tmin),
                       "rowSums(a - b) / 12", function() rowSums(tmax - tmin) / 12, 0.25)
  rows[[10]] <- compare("createWWCD", function() createWWCD(tmax, prec),
                        call_entry("createWWCD", tmax, prec),
                        "colSums(a); colSums(b)",
                        function() {
                          colSums(tmax)
                          colSums(prec)
                        }, 1.0)
  rows[[11]] <- compare("createWWCD", function() createWWCD(tmax, prec),
                        call_entry("createWWCD", tmax, prec),
                        "12 quarter sums, max.col", function() quarters_plain(tmax, prec))
  print_table(rows)
  # What a fresh result costs before any arithmetic: R's own zero-filled
  # vector of the size of each result.
  touch <- vapply(c(n, 8 * n, 12 * n), function(len) {
    stats::median(time_interleaved(list(f = function() numeric(len)), 5, 9, 2))
  }, numeric(1))
  cat(sprintf("Zero-filling a fresh result (numeric(n)): %s ms for %g doubles (one value per row), %s ms for 8 per row, %s ms for 12 per row.\n\n",
              fmt_ms(touch[1]), n, fmt_ms(touch[2]), fmt_ms(touch[3])))
  rm(x, tmin, tmax, prec, season)
  invisible(gc())
}

# ---- interpolation -----------------------------------------------------------
interp_ready <- all(c("interp2grid", "interp2pnts") %in% getNamespaceExports("ombrelux"))
if ("interp" %in% sections && !interp_ready) {
  cat("Interpolation: skipped, interp2grid() and interp2pnts() are not exported yet.\n")
} else if ("interp" %in% sections) {
  nx <- 1000
  set.seed(7)
  gx <- as.double(seq_len(nx))
  gy <- as.double(seq_len(nx))
  z <- outer(sin(gx / 37), cos(gy / 53)) * 100 + matrix(stats::rnorm(nx * nx), nx)
  # The same grid as a raster: cell centres on the grid nodes, rows from the
  # top (largest y) down.
  r <- terra::rast(nrows = nx, ncols = nx, xmin = 0.5, xmax = nx + 0.5,
                   ymin = 0.5, ymax = nx + 0.5)
  terra::values(r) <- as.vector(z[, rev(seq_len(nx))])
  template <- function(m) terra::rast(nrows = m, ncols = m, xmin = 0.5, xmax = nx + 0.5,
                                      ymin = 0.5, ymax = nx + 0.5)
  centres <- function(m) 0.5 + (seq_len(m) - 0.5) * nx / m
  out2 <- centres(2000)
  out4 <- centres(4000)
  npts <- 1e6
  px <- stats::runif(npts, 1, nx)
  py <- stats::runif(npts, 1, nx)
  methods <- c("bilinear", "bicubic", "cubic")

  # A slow traversal (cells x targets) would take hours here: time a small
  # case first and skip what would take too long.
  probe <- system.time(interp2pnts(z, gx, gy, px[1:1000], py[1:1000], "cubic"))[["elapsed"]]
  if (probe * 1000 > 120) {
    cat(sprintf("Interpolation: skipped, 1000 points take %.1f s (the traversal is not proportional to its work yet).\n",
                probe))
  } else {
    terra_method <- c(bilinear = "bilinear", bicubic = "cubic", cubic = "cubic")
    # Interior nodes, away from the border where the rasters' conventions
    # for missing neighbours differ.
    inside <- which(out2 > 3 & out2 < nx - 3)
    agreement <- function(ours, method) {
      theirs <- terra::as.matrix(terra::resample(r, template(2000), method = terra_method[[method]]),
                                 wide = TRUE)
      theirs <- t(theirs[rev(seq_len(2000)), ])
      max(abs(ours[inside, inside] - theirs[inside, inside]))
    }

    cat(sprintf("interp2grid: %d x %d grid onto %d x %d targets, against terra::resample\n",
                nx, nx, 2000, 2000))
    rows <- list()
    grid_times <- list()
    for (method in methods) {
      ours <- function() interp2grid(z, gx, gy, out2, out2, method)
      peer <- function() terra::resample(r, template(2000), method = terra_method[[method]])
      times <- time_interleaved(list(ours = ours, peer = peer), 3, 7, 20)
      grid_times[[method]] <- stats::median(times[, "ours"])
      row <- compare(method, ours,
                     call_entry("interp2grid", z, gy, gx, out2, out2, match(method, methods)),
                     sprintf("terra::resample \"%s\"", terra_method[[method]]), peer,
                     0.25, times = times)
      row$`max |ours - terra| inside` <- sprintf("%.2g", agreement(ours(), method))
      rows[[method]] <- row
    }
    ours <- function() interp2grid(z, gx, gy, out2, out2, "bilinear")
    peer <- function() fields::interp.surface.grid(list(x = gx, y = gy, z = z),
                                                   list(x = out2, y = out2))
    rows$fields <- compare("bilinear", ours,
                           call_entry("interp2grid", z, gy, gx, out2, out2, 1L),
                           "fields::interp.surface.grid", peer,
                           times = time_interleaved(list(ours = ours, peer = peer), 3, 5, 20))
    rows$fields$`max |ours - terra| inside` <- ""
    print_table(rows)

    cat(sprintf("interp2grid scaling: %d x %d targets against %d x %d (4 x the targets)\n",
                4000, 4000, 2000, 2000))
    scaling <- lapply(methods, function(method) {
      big <- stats::median(time_interleaved(
        list(f = function() interp2grid(z, gx, gy, out4, out4, method)), 3, 5, 20))
      ratio <- big / grid_times[[method]]
      list(method = method, `2000^2 ms` = fmt_ms(grid_times[[method]]),
           `4000^2 ms` = fmt_ms(big), `time ratio` = sprintf("%.2f", ratio),
           target = "<= 5", met = if (ratio <= 5) "yes" else "NO")
    })
    print_table(scaling)

    cat(sprintf("interp2pnts: %g random points on the %d x %d grid, against terra::extract(method = \"bilinear\")\n",
                npts, nx, nx))
    xy <- cbind(px, py)
    extract <- function() terra::extract(r, xy, method = "bilinear")
    rows <- list()
    for (method in methods) {
      ours <- function() interp2pnts(z, gx, gy, px, py, method)
      target <- if (method == "bilinear") 0.05 else 0.15
      rows[[method]] <- compare(method, ours,
                                call_entry("interp2pnts", z, gy, gx, py, px, match(method, methods)),
                                "terra::extract \"bilinear\"", extract, target,
                                times = time_interleaved(list(ours = ours, peer = extract), 3, 7, 20))
    }
    ours <- function() interp2pnts(z, gx, gy, px, py, "bilinear")
    peer <- function() fields::interp.surface(list(x = gx, y = gy, z = z), xy)
    rows$fields <- compare("bilinear", ours,
                           call_entry("interp2pnts", z, gy, gx, py, px, 1L),
                           "fields::interp.surface", peer,
                           times = time_interleaved(list(ours = ours, peer = peer), 3, 5, 20))
    print_table(rows)
  }
}
