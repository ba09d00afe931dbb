# Prints one md5 per exported routine of its results on seeded awkward input,
# for the package installed in the library given as the argument. Two builds
# of the package agree bit for bit exactly when their fingerprints do.
# Which NaN an operation on two NaNs returns (NA or NaN, and its sign) is left
# to the compiler's operand order, as in R itself, so computed NaNs are
# compared as one value; the extremes copy their NaN and keep its bits.
lib <- commandArgs(trailingOnly = TRUE)[1]
library(ombrelux, lib.loc = lib)

awkward <- function(n, seed) {
  set.seed(seed)
  x <- round(rnorm(n, sd = 20), 2) + runif(n)
  special <- runif(n) < 0.1
  x[special] <- sample(c(NA, NaN, Inf, -Inf, 0, -0, 1), sum(special), TRUE)
  x
}
rows <- 5003
a <- matrix(awkward(rows * 12, 1), rows)
b <- matrix(awkward(rows * 12, 2), rows)
grid <- matrix(awkward(40 * 30, 3), 40, 30)
gx <- cumsum(runif(40, 0.5, 2))
gy <- cumsum(runif(30, 0.5, 2))
xout <- seq(min(gx) - 1, max(gx) + 1, length.out = 97)
yout <- seq(min(gy) - 1, max(gy) + 1, length.out = 89)
px <- runif(5000, min(gx) - 1, max(gx) + 1)
py <- runif(5000, min(gy) - 1, max(gy) + 1)

results <- list(
  rowMin = rowMin(a), rowMax = rowMax(a), rowSum = rowSum(a),
  rowMean = rowMean(a), rowSD = rowSD(a, b[, 1]), rowCov = rowCov(a, b[, 2]),
  createTmean = createTmean(a, b), createBio02 = createBio02(a, b),
  createWWCD = createWWCD(a, b)
)
if (exists("interp2grid", asNamespace("ombrelux"))) {
  for (method in c("bilinear", "bicubic", "cubic")) {
    results[[paste0("interp2grid.", method)]] <-
      interp2grid(grid, gx, gy, xout, yout, method = method)
    results[[paste0("interp2pnts.", method)]] <-
      interp2pnts(grid, gx, gy, px, py, method = method)
  }
}
# The raw bits of every value, NA and NaN payloads and signed zeros included.
md5_of_bits <- function(x, keep_nan_bits) {
  x <- as.vector(x, "double")
  if (!keep_nan_bits) x[is.na(x)] <- NaN
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(x, path)
  unname(tools::md5sum(path))
}
if (nzchar(Sys.getenv("FINGERPRINT_RDS"))) saveRDS(results, Sys.getenv("FINGERPRINT_RDS"))
for (name in names(results)) {
  cat(sprintf("%-22s %s\n", name, md5_of_bits(results[[name]], name %in% c("rowMin", "rowMax"))))
}
