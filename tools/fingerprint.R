# Prints one md5 per exported routine of its results on seeded awkward input,
# for the package installed in the library given as the argument. Two builds
# of the package agree bit for bit exactly when their fingerprints do.
# Which NaN an operation on two NaNs returns (NA or NaN, and its sign) is left
# to the compiler's operand order, as in R itself, so on input that mixes
# them computed NaNs are compared as one value (the extremes copy their NaN
# and keep its bits). Input whose only missing value is NA, and input with
# infinities but no missing value, leave nothing to that choice: there every
# bit counts, NaN payloads included.
lib <- commandArgs(trailingOnly = TRUE)[1]
library(ombrelux, lib.loc = lib)

awkward <- function(n, seed, pool = c(NA, NaN, Inf, -Inf, 0, -0, 1)) {
  set.seed(seed)
  x <- round(rnorm(n, sd = 20), 2) + runif(n)
  special <- runif(n) < 0.1
  x[special] <- sample(pool, sum(special), TRUE)
  x
}
inputs <- list(
  mixed = c(NA, NaN, Inf, -Inf, 0, -0, 1),
  na_only = c(NA, 0, -0, 1),
  infinite = c(Inf, -Inf, 0, -0, 1)
)

rows <- 5003
set.seed(4)
gx <- cumsum(runif(40, 0.5, 2))
gy <- cumsum(runif(30, 0.5, 2))
xout <- seq(min(gx) - 1, max(gx) + 1, length.out = 97)
yout <- seq(min(gy) - 1, max(gy) + 1, length.out = 89)
px <- runif(5000, min(gx) - 1, max(gx) + 1)
py <- runif(5000, min(gy) - 1, max(gy) + 1)
exports <- getNamespaceExports("ombrelux")

run_routines <- function(pool) {
  a <- matrix(awkward(rows * 12, 1, pool), rows)
  b <- matrix(awkward(rows * 12, 2, pool), rows)
  grid <- matrix(awkward(40 * 30, 3, pool), 40, 30)
  results <- list(
    rowMin = rowMin(a), rowMax = rowMax(a), rowSum = rowSum(a),
    rowMean = rowMean(a), rowSD = rowSD(a, b[, 1]), rowCov = rowCov(a, b[, 2]),
    createTmean = createTmean(a, b), createBio02 = createBio02(a, b),
    createWWCD = createWWCD(a, b)
  )
  if ("bioclim" %in% exports) {
    results$bioclim <- tryCatch(bioclim(tmin = b, tmax = a, prec = abs(b)),
                                error = conditionMessage)
  }
  if ("interp2grid" %in% exports) {
    for (method in c("bilinear", "bicubic", "cubic")) {
      results[[paste0("interp2grid.", method)]] <-
        interp2grid(grid, gx, gy, xout, yout, method = method)
      results[[paste0("interp2pnts.", method)]] <-
        interp2pnts(grid, gx, gy, px, py, method = method)
    }
  }
  results
}

# The raw bits of every value, NA and NaN payloads and signed zeros included.
md5_of_bits <- function(x, keep_nan_bits) {
  if (is.character(x)) x <- charToRaw(paste(x, collapse = "\n"))
  else {
    x <- as.vector(as.matrix(x), "double")
    if (!keep_nan_bits) x[is.na(x)] <- NaN
  }
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(x, path)
  unname(tools::md5sum(path))
}

kept <- list()
for (input in names(inputs)) {
  results <- run_routines(inputs[[input]])
  kept[[input]] <- results
  for (name in names(results)) {
    exact <- input != "mixed" || name %in% c("rowMin", "rowMax")
    label <- if (input == "mixed") name else paste0(name, "/", input)
    cat(sprintf("%-30s %s\n", label, md5_of_bits(results[[name]], exact)))
  }
}
if (nzchar(Sys.getenv("FINGERPRINT_RDS"))) saveRDS(kept, Sys.getenv("FINGERPRINT_RDS"))
