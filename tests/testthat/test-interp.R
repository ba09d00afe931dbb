# Grid interpolation: the two native routines (grid in the native layout,
# y varying fastest) and the R functions (R's x-y-z convention).

grid_call <- function(...) .Call("interp2grid", ..., PACKAGE = "ombrelux")
pnts_call <- function(...) .Call("interp2pnts", ..., PACKAGE = "ombrelux")

# Native value array of f at the grid nodes: values[b + a * ny].
native_values <- function(x, y, f) as.vector(outer(y, x, function(yb, xa) f(xa, yb)))
# The same from the node indices a and b, counted from 0.
index_values <- function(nx, ny, f) native_values(seq_len(nx) - 1, seq_len(ny) - 1, f)

# A plain R version of the cell-by-cell scan, written from the rules rather
# than from the C++: every cell tests every target, the last write stands.
ref <- local({
  corners <- list(c(0, 0), c(1, 0), c(1, 1), c(0, 1))
  pw <- function(v, e) if (e < 0) 0 else v^e
  to_data <- matrix(0, 16, 16)
  for (n in 1:4) {
    t <- corners[[n]][1]
    u <- corners[[n]][2]
    for (p in 0:3) for (q in 0:3) {
      col <- 4 * p + q + 1
      to_data[n, col] <- pw(t, p) * pw(u, q)
      to_data[4 + n, col] <- p * pw(t, p - 1) * pw(u, q)
      to_data[8 + n, col] <- q * pw(t, p) * pw(u, q - 1)
      to_data[12 + n, col] <- p * q * pw(t, p - 1) * pw(u, q - 1)
    }
  }
  weights <- round(solve(to_data))
  catmull_rom <- rbind(c(0, 1, 0, 0), c(-0.5, 0, 0.5, 0), c(1, -2.5, 2, -0.5),
                       c(-0.5, 1.5, -1.5, 0.5))
  # Row 4p + q + 1 holds the factors A[p][dx] A[q][dy] of coefficient
  # a[4p + q], column 4 (dy + 1) + dx + 2 that of window value W(dx, dy).
  convolution_factors <- matrix(0, 16, 16)
  for (p in 0:3) for (q in 0:3) for (dy in -1:2) for (dx in -1:2) {
    convolution_factors[4 * p + q + 1, 4 * (dy + 1) + dx + 2] <-
      catmull_rom[p + 1, dx + 2] * catmull_rom[q + 1, dy + 2]
  }

  window <- function(v, nx, ny, i, j) {
    w <- numeric(16)
    for (dy in -1:2) for (dx in -1:2) {
      a <- i + dx
      b <- j + dy
      if (a < 0 || a >= nx || b < 0 || b >= ny) {
        a <- i + min(max(dx, 0), 1)
        b <- j + min(max(dy, 0), 1)
      }
      w[4 * (dy + 1) + dx + 2] <- v[b + a * ny + 1]
    }
    w
  }
  W <- function(w, dx, dy) w[4 * (dy + 1) + dx + 2]

  surface <- function(method, v, nx, ny, i, j) {
    w <- window(v, nx, ny, i, j)
    if (method == 1) return(w[c(6, 7, 10, 11)])
    if (method == 2) {
      e <- numeric(16)
      cx <- c(0, 1, 1, 0)
      cy <- c(0, 0, 1, 1)
      for (n in 1:4) {
        x <- cx[n]
        y <- cy[n]
        e[n] <- W(w, x, y)
        e[4 + n] <- (W(w, x + 1, y) - W(w, x - 1, y)) * 0.5
        e[8 + n] <- (W(w, x, y + 1) - W(w, x, y - 1)) * 0.5
        e[12 + n] <- (((W(w, x + 1, y + 1) - W(w, x - 1, y + 1)) -
                         W(w, x + 1, y - 1)) + W(w, x - 1, y - 1)) * 0.25
      }
      a <- numeric(16)
      for (k in 1:16) a <- a + weights[, k] * e[k]
      return(a)
    }
    # Cubic convolution: each coefficient sums its exact factors times the
    # window values, in ascending window order from 0.
    a <- numeric(16)
    for (k in 1:16) a <- a + convolution_factors[, k] * w[k]
    a
  }

  evaluate <- function(method, s, t, u) {
    if (method == 1) {
      return((((1 - t) * (1 - u)) * s[1] + (t * (1 - u)) * s[2]) +
               ((1 - t) * u) * s[3] + (t * u) * s[4])
    }
    a <- function(p, q) s[4 * p + q + 1]
    if (method == 2) {
      acc <- 0
      for (q in 3:0) {
        acc <- (acc * u + ((a(3, q) * t + a(2, q)) * t + a(1, q)) * t) + a(0, q)
      }
      return(acc)
    }
    tp <- list(1, t, t * t, t * t * t)
    up <- list(1, u, u * u, u * u * u)
    acc <- a(1, 0) * t + a(0, 0)
    for (q in 0:3) for (p in 0:3) {
      if (q == 0 && p < 2) next
      term <- if (q == 0) a(p, 0) * tp[[p + 1]] else if (p == 0) a(0, q) * up[[q + 1]] else
        (a(p, q) * up[[q + 1]]) * tp[[p + 1]]
      acc <- acc + term
    }
    acc
  }

  scan <- function(v, x, y, tx, ty, method, pairs) {
    nx <- length(x)
    ny <- length(y)
    out <- rep(NA_real_, if (pairs) length(tx) else length(tx) * length(ty))
    if (!method %in% 1:3 || nx < 2 || ny < 2) return(out)
    for (j in 0:(ny - 2)) for (i in 0:(nx - 2)) {
      in_x <- which(tx >= x[i + 1] & tx <= x[i + 2])
      in_y <- which(ty >= y[j + 1] & ty <= y[j + 2])
      if (pairs) {
        at <- intersect(in_x, in_y)
        ix <- iy <- at
      } else {
        nodes <- expand.grid(k = in_y, l = in_x)
        ix <- nodes$l
        iy <- nodes$k
        at <- nodes$k + (nodes$l - 1) * length(ty)
      }
      if (length(at) == 0) next
      s <- surface(method, v, nx, ny, i, j)
      t <- (tx[ix] - x[i + 1]) / (x[i + 2] - x[i + 1])
      u <- (ty[iy] - y[j + 1]) / (y[j + 2] - y[j + 1])
      out[at] <- evaluate(method, s, t, u)
    }
    out
  }
  list(grid = function(v, x, y, newx, newy, method) scan(v, x, y, newx, newy, method, FALSE),
       points = function(v, x, y, px, py, method) scan(v, x, y, px, py, method, TRUE),
       factors = convolution_factors, evaluate = evaluate)
})

test_that("cubic convolution rounds each coefficient term once, from its exact factor", {
  # One window value with a full significand: every coefficient is then a
  # single product, so the result cannot depend on the order of the sums
  # and must match bit for bit. Cell (2, 2) of a 6 x 6 grid, whose window
  # lies inside the grid.
  v <- 1 + 2^-52
  # The cell fractions of the nodes, as the routine computes them.
  t <- (2 + c(0.1, 0.5, 0.9)) - 2
  u <- (2 + c(0.3, 0.75)) - 2
  for (k in 1:16) {
    dx <- (k - 1) %% 4 - 1
    dy <- (k - 1) %/% 4 - 1
    z <- numeric(36)
    z[(2 + dy) + (2 + dx) * 6 + 1] <- v
    # Node (2 + t[l], 2 + u[r]) is entry r + (l - 1) * length(u).
    want <- as.vector(outer(u, t, function(u, t) {
      mapply(function(t, u) ref$evaluate(3, ref$factors[, k] * v, t, u), t, u)
    }))
    got <- grid_call(z, 0:5, 0:5, 2 + t, 2 + u, 3L)
    expect_identical(sprintf("%a", got), sprintf("%a", want),
                     label = sprintf("W(%d, %d)", dx, dy))
  }
  z <- numeric(36)
  z[15] <- v
  expect_identical(sprintf("%a", grid_call(z, 0:5, 0:5, 2.5, 2.75, 3L)),
                   "0x1.050000000000bp-3")
  # Factors of 2.5 or 1.5 applied to a partial sum would overflow here.
  # 1e308 from its bits: R parses decimals in long double, which valgrind
  # computes in double, one bit off.
  z <- numeric(36)
  z[27] <- readBin(as.raw(c(0xa0, 0xc8, 0xeb, 0x85, 0xf3, 0xcc, 0xe1, 0x7f)), "double",
                   endian = "little")
  expect_identical(sprintf("%a", grid_call(z, 0:5, 0:5, 2.5, 2.5, 3L)),
                   "-0x1.40691f6a941b4p+1018")
})

test_that("worked examples give the documented values", {
  v <- index_values(4, 3, function(a, b) 100 * a + b)
  cubic <- c(43.79296875, 44.92578125, 45.75, 150.4375, 151.5625, 152)
  expected <- list(c(50.5, 51.5, 52, 150.5, 151.5, 152), cubic, cubic)
  for (m in 1:3) {
    expect_identical(grid_call(v, 0:3, c(0, 10, 20), c(0.5, 1.5), c(5, 15, 20), m),
                     expected[[m]], label = paste("method", m))
  }
  # Bicubic slopes are per unit of t on a grid of spacing 2.
  x2 <- seq(0, 10, 2)
  v2 <- native_values(x2, 0:5, function(x, y) x)
  for (m in 2:3) expect_identical(grid_call(v2, x2, 0:5, 4.5, 2.5, m), 4.5)

  # The last containing cell writes last: with a repeated coordinate that
  # is the cell of width 2 to the right, or NaN from the cell of zero width.
  for (m in 1:3) {
    x <- c(0, 1, 1, 2)
    expect_identical(grid_call(index_values(4, 2, function(a, b) 10 * a + b),
                               x, 0:1, 1, 0.5, m), 20.5)
    expect_identical(pnts_call(index_values(4, 2, function(a, b) 10 * a + b),
                               x, 0:1, 1, 0.5, m), 20.5)
    x <- c(0, 1, 1)
    expect_true(is.nan(grid_call(index_values(3, 2, function(a, b) 10 * a + b),
                                 x, 0:1, 1, 0.5, m)))
    expect_true(is.nan(pnts_call(index_values(3, 3, function(a, b) 10 * a + b),
                                 x, 0:2, 1, 0.5, m)))
  }
})

test_that("points are written whatever the order of the list", {
  v <- native_values(0:2, 0:2, function(x, y) x * x + 3 * y)
  for (m in 1:3) {
    px <- c(0.5, 0.5)
    py <- c(1.5, 0.5)
    forward <- pnts_call(v, 0:2, 0:2, px, py, m)
    expect_false(anyNA(forward))
    expect_identical(pnts_call(v, 0:2, 0:2, rev(px), rev(py), m), rev(forward))
    # A first point beyond the grid stays unwritten, alone.
    out <- pnts_call(v, 0:2, 0:2, c(0.5, px, 1, 2), c(5, py, 1, 2), m)
    expect_identical(is.na(out), c(TRUE, FALSE, FALSE, FALSE, FALSE))
  }
})

test_that("nothing is written outside the grid, for descending axes or too few coordinates", {
  v <- native_values(0:3, 0:3, function(x, y) x + y)
  na4 <- rep(NA_real_, 4)
  cases <- list(
    list(v, c(3, 2, 1, 0), 0:3, c(0.5, 1, 2, 3), c(0.5, 1, 2, 3)),
    list(v, 0:3, c(3, 2, 1, 0), c(0.5, 1, 2, 3), c(0.5, 1, 2, 3)),
    list(v, 0:3, 0:3, c(-0.1, 3.1, NaN, NA), c(1, 1, 1, 1)),
    list(v, 0:3, 0:3, c(1, 1, 1, 1), c(-1e-9, 3 + 1e-9, NaN, NA)),
    list(1:4, 0:3, 0, c(0.5, 1, 2, 3), c(0, 0, 0, 0)),
    list(1:4, 0, 0:3, c(0, 0, 0, 0), c(0.5, 1, 2, 3))
  )
  for (case in cases) for (m in 1:3) {
    expect_identical(do.call(pnts_call, c(case, m)), na4)
    grid <- do.call(grid_call, c(case[1:3], list(case[[4]], case[[5]][1], m)))
    expect_identical(grid, na4)
  }
  # The outer edge itself belongs to the grid.
  edge_x <- c(0, 3, 1.5, 1.5)
  edge_y <- c(1.5, 1.5, 0, 3)
  expect_identical(pnts_call(v, 0:3, 0:3, edge_x, edge_y, 1L), c(1.5, 4.5, 1.5, 4.5))
  for (m in 2:3) expect_false(anyNA(pnts_call(v, 0:3, 0:3, edge_x, edge_y, m)))
  expect_identical(grid_call(v, 0:3, 0:3, numeric(0), 1:2, 1L), numeric(0))
  expect_identical(grid_call(v, 0:3, 0:3, 1:2, numeric(0), 2L), numeric(0))
  expect_identical(pnts_call(v, 0:3, 0:3, numeric(0), numeric(0), 3L), numeric(0))
})

test_that("the method code is coerced to integer and only its first element counts", {
  v <- native_values(c(0, 1, 3), c(0, 2, 3), function(x, y) sin(x) + y * y)
  tx <- c(0.3, 1.7, 2.9)
  ty <- c(0.1, 2.5, 3)
  codes <- list(list(1, 1L), list(TRUE, 1L), list(2.7, 2L), list(c(3, 1), 3L),
                list(0, NA), list(4L, NA), list(-1, NA), list(NA, NA),
                list(NA_integer_, NA))
  for (case in codes) {
    for (routine in c("grid", "points")) {
      got <- if (routine == "grid") grid_call(v, c(0, 1, 3), c(0, 2, 3), tx, ty, case[[1]])
             else pnts_call(v, c(0, 1, 3), c(0, 2, 3), tx, ty, case[[1]])
      want <- if (is.na(case[[2]])) rep(NA_real_, length(got))
              else if (routine == "grid") grid_call(v, c(0, 1, 3), c(0, 2, 3), tx, ty, case[[2]])
              else pnts_call(v, c(0, 1, 3), c(0, 2, 3), tx, ty, case[[2]])
      expect_true(same_bits(got, want),
                  label = paste(routine, "code", deparse(case[[1]])))
    }
  }
  # The three methods differ here, so the codes above chose between them.
  outs <- lapply(1:3, function(m) pnts_call(v, c(0, 1, 3), c(0, 2, 3), tx, ty, m))
  expect_false(identical(outs[[1]], outs[[2]]) || identical(outs[[2]], outs[[3]]))
})

test_that("integer input gives the double results and results carry no attributes", {
  vi <- as.integer(native_values(0:4, 0:3, function(x, y) x * 7 - y * y))
  for (m in 1:3) {
    a <- grid_call(vi, 0:4, 0:3, c(0.5, 2L), c(1L, 2.5, 3L), m)
    expect_identical(a, grid_call(as.double(vi), as.double(0:4), as.double(0:3),
                                  c(0.5, 2), c(1, 2.5, 3), m))
    expect_identical(attributes(a), NULL)
    b <- pnts_call(vi, 0:4, 0:3, 1:5 / 2, 1:5 / 2, m)
    expect_identical(b, pnts_call(as.double(vi), 0:4, 0:3, 1:5 / 2, 1:5 / 2, m))
    expect_length(b, 5)
  }
})

test_that("both routines match a plain R scan on small random grids", {
  set.seed(42)
  axes <- list(
    ascending = function(n) cumsum(runif(n, 0.2, 2)),
    repeated = function(n) sort(round(runif(n, 0, 3), 0)),
    shuffled = function(n) sample(cumsum(runif(n, 0.2, 2)))
  )
  for (kind in names(axes)) for (trial in 1:4) {
    nx <- sample(2:6, 1)
    ny <- sample(2:6, 1)
    x <- axes[[kind]](nx)
    y <- axes[[kind]](ny)
    v <- round(rnorm(nx * ny) * 10, 2)
    v[runif(nx * ny) < 0.08] <- NA
    pick <- function(axis, n) {
      c(sample(axis, 2, replace = TRUE), runif(n, min(axis) - 0.5, max(axis) + 0.5), NA)
    }
    tx <- pick(x, 7)
    ty <- pick(y, 6)
    px <- c(sample(tx, 30, replace = TRUE), sample(x, 5, replace = TRUE))
    py <- c(sample(ty, 30, replace = TRUE), sample(y, 5, replace = TRUE))
    for (m in 1:3) {
      label <- sprintf("%s axes, trial %d, method %d", kind, trial, m)
      expect_true(same_numbers(grid_call(v, x, y, tx, ty, m), ref$grid(v, x, y, tx, ty, m)),
                  label = paste("grid:", label))
      expect_true(same_numbers(pnts_call(v, x, y, px, py, m), ref$points(v, x, y, px, py, m)),
                  label = paste("points:", label))
    }
  }
})

test_that("a point gets what the grid gives for the node at its coordinates", {
  set.seed(7)
  x <- cumsum(runif(9, 0.5, 1.5))
  y <- cumsum(runif(7, 0.5, 1.5))
  v <- rnorm(9 * 7)
  tx <- c(x, runif(12, min(x) - 1, max(x) + 1))
  ty <- c(y, runif(10, min(y) - 1, max(y) + 1))
  nodes <- expand.grid(k = seq_along(ty), l = seq_along(tx))
  order <- sample(nrow(nodes))
  for (m in 1:3) {
    grid <- grid_call(v, x, y, tx, ty, m)
    points <- pnts_call(v, x, y, tx[nodes$l[order]], ty[nodes$k[order]], m)
    expect_true(same_bits(points, grid[order]), label = paste("method", m))
  }
})

test_that("NaN spreads to exactly the cells whose window or corners hold it", {
  x <- 0:5
  v <- native_values(x, x, function(x, y) x + y)
  v[1 + 1 * 6 + 1] <- NaN  # grid point (1, 1)
  for (m in 2:3) {
    expect_true(is.nan(grid_call(v, x, x, 2.5, 2.5, m)))
    expect_identical(grid_call(v, x, x, 3, 2.5, m), 5.5)
  }
  # Bilinear: only the four cells around the point. Cubic: every cell whose
  # 4 x 4 window reaches it.
  centres <- 0:4 + 0.5
  for (m in 1:3) {
    got <- matrix(is.nan(grid_call(v, x, x, centres, centres, m)), 5)
    reach <- if (m == 1) 0:1 else 0:2
    expect_identical(got, outer(0:4 %in% reach, 0:4 %in% reach, "&"),
                     label = paste("method", m))
  }
})

test_that("routine errors name what is wrong, before any result exists", {
  v <- as.double(1:12)
  cases <- list(
    list(grid_call, list(v[-12], 0:2, 0:3, 1, 1, 1L), "interp2grid: `values` must hold at least 12"),
    list(pnts_call, list(v, 0:3, 0:3, 1, 1, 1L), "interp2pnts: `values` must hold at least 16"),
    list(grid_call, list(v, 0:2, 0:3, 1, 1, integer(0)), "interp2grid: `method` is empty"),
    list(pnts_call, list(v, 0:2, 0:3, 1, 1, NULL), "interp2pnts: `method` is empty"),
    list(pnts_call, list(v, 0:2, 0:3, 1:2, 1, 1L), "interp2pnts: `px` and `py` must have the same length"),
    list(grid_call, list(v, 0:2, 0:3, as.double(1:50000), as.double(1:50000), 1L),
         "interp2grid: 50000 x 50000 target nodes make 2500000000 results; at most 2147483647")
  )
  for (case in cases) expect_error(do.call(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
})

test_that("interp2grid follows the x-y-z convention and orients its result", {
  x <- c(1, 2, 4, 5, 7)
  y <- c(10, 20, 30)
  z <- outer(x, y, function(x, y) 3 * x + y / 10)
  xout <- c(1.5, 4, 6.25, 7)
  yout <- c(15, 30)
  out <- interp2grid(z, x, y, xout, yout)
  expect_identical(dim(out), c(4L, 2L))
  expect_equal(out, outer(xout, yout, function(x, y) 3 * x + y / 10))
  expect_identical(interp2pnts(z, x, y, c(7, 1.5, 8, NA), c(30, 15, 15, 20)),
                   c(out[4, 2], out[1, 1], NA, NA))
  # z is read in place: the native grid with its axes exchanged.
  for (code in 1:3) {
    method <- c("bilinear", "bicubic", "cubic")[code]
    expect_identical(as.vector(interp2grid(z, x, y, xout, yout, method)),
                     grid_call(z, y, x, yout, xout, code))
    expect_identical(interp2pnts(z, x, y, xout, c(yout, yout), method),
                     pnts_call(z, y, x, c(yout, yout), xout, code))
  }
})

test_that("the R functions accept descending axes, integer and logical input", {
  set.seed(3)
  x <- cumsum(runif(6, 0.5, 2))
  y <- cumsum(runif(5, 0.5, 2))
  z <- matrix(round(rnorm(30) * 100), 6, 5)
  xout <- runif(8, min(x), max(x))
  yout <- runif(7, min(y), max(y))
  for (method in c("bilinear", "bicubic", "cubic")) {
    up <- interp2grid(z, x, y, xout, yout, method)
    expect_identical(interp2grid(z[6:1, ], rev(x), y, xout, yout, method), up)
    expect_identical(interp2grid(z[, 5:1], x, rev(y), xout, yout, method), up)
    expect_identical(interp2grid(z[6:1, 5:1], rev(x), rev(y), xout, yout, method), up)
    expect_identical(interp2pnts(z[6:1, 5:1], rev(x), rev(y), xout[1:7], yout, method),
                     interp2pnts(z, x, y, xout[1:7], yout, method))
    zi <- z
    storage.mode(zi) <- "integer"
    expect_identical(interp2grid(zi, 1:6, 2:6, c(1.5, 3L), 4L, method),
                     interp2grid(z, as.double(1:6), as.double(2:6), c(1.5, 3), 4, method))
    # Logical values count as 0 and 1, as the native routines take them.
    expect_identical(interp2pnts(z > 0, c(FALSE, TRUE, 2:5), 1:5, TRUE, 3, method),
                     interp2pnts((z > 0) + 0, 0:5, 1:5, 1, 3, method))
  }
})

test_that("the R functions stop with a clear message for bad input", {
  z <- matrix(as.double(1:12), 3, 4)
  cases <- list(
    list(list(z, 1:3, 1:4, 1, 1, "spline"), "`method` must be one of \"bilinear\", \"bicubic\" or \"cubic\"; it is \"spline\""),
    list(list(z, 1:3, 1:4, 1, 1, 2), "`method` must be one of"),
    list(list(z, 1:3, 1:4, 1, 1, c("bicubic", "cubic")), "`method` must be one of"),
    list(list(t(z), 1:3, 1:4, 1, 1), "`z` must have one row per `x` and one column per `y` (3 x 4); it is 4 x 3"),
    list(list(as.vector(z), 1:3, 1:4, 1, 1), "`z` must be a numeric matrix or a data frame of numbers; it is a double vector of length 12"),
    list(list(format(z), 1:3, 1:4, 1, 1), "`z` must be numeric; it is a character matrix"),
    list(list(z, c(1, 3, 2), 1:4, 1, 1), "`x` must be strictly ascending or strictly descending"),
    list(list(z, 1:3, c(1, 2, 2, 3), 1, 1), "`y` must be strictly ascending or strictly descending"),
    list(list(z, c(1, NA, 3), 1:4, 1, 1), "`x` must be strictly ascending"),
    list(list(z[1, , drop = FALSE], 1, 1:4, 1, 1), "`x` must hold at least two coordinates; it holds 1"),
    list(list(z, as.character(1:3), 1:4, 1, 1), "`x` must be a numeric vector; it is a character vector of length 3")
  )
  for (case in cases) {
    expect_error(do.call(interp2grid, case[[1]]), paste0("interp2grid(): ", case[[2]]), fixed = TRUE)
    expect_error(do.call(interp2pnts, case[[1]]), paste0("interp2pnts(): ", case[[2]]), fixed = TRUE)
  }
  expect_error(interp2grid(z, 1:3, 1:4, factor(1), 1),
               "interp2grid(): `xout` must be a numeric vector; it is a factor of length 1.",
               fixed = TRUE)
  expect_error(interp2pnts(z, 1:3, 1:4, 1, "2"),
               "interp2pnts(): `py` must be a numeric vector; it is a character vector of length 1.",
               fixed = TRUE)
  expect_error(interp2pnts(z, 1:3, 1:4, 1:2, 1),
               "interp2pnts(): `px` and `py` must have the same length, one coordinate each per point; they have 2 and 1.",
               fixed = TRUE)
  expect_error(interp2grid(z, 1:3, 1:4, as.double(1:50000), as.double(1:50000)),
               "interp2grid(): 50000 x 50000 target nodes make 2500000000 results; at most 2147483647.",
               fixed = TRUE)
})
