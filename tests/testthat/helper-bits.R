# Bit-level comparison: tells NA from NaN, and -0 from +0.
same_bits <- function(a, b) identical(a, b, num.eq = FALSE)

bits <- function(x) paste(rev(as.character(writeBin(x, raw()))), collapse = "")

# The default quiet NaN, with a chosen sign.
quiet_nan <- function(negative = FALSE) {
  readBin(as.raw(c(0, 0, 0, 0, 0, 0, 0xf8, if (negative) 0xff else 0x7f)),
          "double")
}

is_negative <- function(x) writeBin(x, raw())[8] >= as.raw(0x80)

# Random monthly matrices holding the awkward values the kernels must get
# right: NA, NaN, infinities, signed zeros and ties.
awkward_matrix <- function(nrow, ncol = 12, seed = 1) {
  set.seed(seed)
  pool <- c(NA, NaN, Inf, -Inf, 0, -0, 1, 1, -1, 2.5)
  x <- round(rnorm(nrow * ncol, sd = 10), 1)
  special <- runif(length(x)) < 0.15
  x[special] <- sample(pool, sum(special), replace = TRUE)
  matrix(x, nrow, ncol)
}

# Bit for bit, except that any NaN equals any NaN: which of NA and NaN an
# addition of the two returns is up to the CPU and the compiler, as in R.
same_numbers <- function(a, b) {
  if (!identical(is.nan(a) | is.na(a), is.nan(b) | is.na(b))) return(FALSE)
  a[is.na(a)] <- NaN
  b[is.na(b)] <- NaN
  same_bits(a, b)
}

# The awkward values hold places that bioclim() rightly calls suspect; those
# warnings are tested on their own, every other warning still shows.
quiet_suspect <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("swapped\\?|`prec` is negative", conditionMessage(w))) {
      invokeRestart("muffleWarning")
    }
  })
}
