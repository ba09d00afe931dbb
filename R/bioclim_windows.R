# The quarters of bio8 to bio11 and bio16 to bio19 for windows other than
# createWWCD's: calendar quarters, or moving windows of 1 to 6 months,
# composed from the row routines with the order of createWWCD's arithmetic.

# The months of each window, one row per window in the order they are tried,
# each row in the order its months are added: month by month from the
# window's first. createWWCD adds its December to February quarter as
# February plus December, then January; three-month moving windows do the
# same, so that they agree with it bit for bit.
window_months <- function(quarter, period) {
  if (quarter == "calendar") return(matrix(1:12, 4L, 3L, byrow = TRUE))
  months <- outer(0:11, seq_len(period) - 1L, function(s, i) (s + i) %% 12L + 1L)
  if (period == 3L) months[12L, ] <- c(2L, 12L, 1L)
  months
}

# Rows per block: a block's window sums and their copies stay in cache.
window_block_rows <- 8192L

# The eight quarter columns in createWWCD's order (bio10, bio11, bio18,
# bio19, bio16, bio17, bio8, bio9), as a list of vectors, for the windows
# `months`, from double matrices of 12 monthly columns with the same rows.
window_extremes <- function(tmean, prec, months, block_rows = window_block_rows) {
  n <- nrow(tmean)
  out <- lapply(1:8, function(j) numeric(n))
  for (first in seq.int(1L, by = block_rows, length.out = ceiling(n / block_rows))) {
    rows <- first:min(n, first + block_rows - 1L)
    block <- window_block(tmean, prec, rows, months)
    for (j in 1:8) out[[j]][rows] <- block[[j]]
  }
  out
}

# One block of rows. A window's temperature is its sum divided by its length
# and its precipitation its sum. rowMax and rowMin pick the extremes as
# createWWCD does: the earliest of tied windows, and the first missing
# window's value for every variable chosen on a side that has one.
window_block <- function(tmean, prec, rows, months) {
  # Divided in the sums' own memory, which no name holds.
  tq <- if (ncol(months) == 1L) window_sums(tmean, rows, months) else
    window_sums(tmean, rows, months) / ncol(months)
  pq <- window_sums(prec, rows, months)
  warm <- native("rowMax", tq)
  cold <- native("rowMin", tq)
  wet <- native("rowMax", pq)
  dry <- native("rowMin", pq)
  list(warm, cold, partner_of_max(tq, warm, pq), partner(tq, cold, pq), wet, dry,
       partner_of_max(pq, wet, tq), partner(pq, dry, tq))
}

# partner() for `best` the rowMax of `q`: max.col() finds the first of the
# largest windows without a comparison of every window, and gives NA where
# a window is missing, where rowMax gives the first missing value.
partner_of_max <- function(q, best, other) {
  col <- max.col(q, ties.method = "first")
  out <- other[(col - 1L) * nrow(q) + seq_len(nrow(q))]
  missing <- which(is.na(col))
  out[missing] <- best[missing]
  out
}

# Sums over each window's months for the rows `rows`, one column per window,
# added month by month in the order `months` gives. Each month's columns are
# taken from `x` straight away: a copy of the block first would be one more
# allocation, and fresh memory is what the window arithmetic costs most.
window_sums <- function(x, rows, months) {
  s <- x[rows, months[, 1L], drop = FALSE]
  for (i in seq_len(ncol(months))[-1L]) s <- s + x[rows, months[, i], drop = FALSE]
  s
}

# For each row, `other` in the first window where `q` equals `best`, the
# extreme picked from it. A row whose `best` is missing matches no window
# and keeps that missing value. Matches come in window order: when some row
# has more than one (tied windows), they are assigned in reverse, so that
# the first window's is written last.
partner <- function(q, best, other) {
  at <- which(q == best)
  row <- (at - 1L) %% nrow(q) + 1L
  out <- best
  if (length(at) == length(best) && !anyNA(best)) {
    out[row] <- other[at]
  } else {
    out[rev(row)] <- other[rev(at)]
  }
  out
}
