# Argument checks and conversions shared by the user API. Each takes the
# name of the exported function it checks for, `fn`, so that every error
# starts with the function the user called.

# Stops with "fn(): message", the pieces of the message pasted as stop()
# pastes them, without the internal call that raised it. The one condition
# class of the package's errors lets callers catch them, and lets the block
# engine pass on unchanged an error a worker raised.
stop_in <- function(fn, ...) {
  message <- .makeMessage(fn, "(): ", ..., domain = NA)
  stop(structure(class = c("ombrelux_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

# The package's native routines, found by symbol name.
native <- function(routine, ...) .Call(routine, ..., PACKAGE = "ombrelux")

# A numeric matrix for the native routines: double and integer matrices pass
# through untouched (no copy), data frames of numbers become matrices. A
# missing argument is still missing here when the caller passed it on as is.
as_numeric_matrix <- function(fn, x, arg) {
  if (missing(x)) {
    stop_in(fn, sprintf("`%s` must be a numeric matrix or a data frame of numbers; it is missing.",
                        arg))
  }
  if (is.data.frame(x)) {
    numeric_cols <- vapply(x, function(col) is.numeric(col) || is.logical(col),
                           logical(1))
    if (!all(numeric_cols)) {
      stop_in(fn, sprintf("`%s` must hold numbers only; column(s) %s do not.",
                          arg, paste(names(x)[!numeric_cols], collapse = ", ")))
    }
    classed <- vapply(x, is.object, logical(1))
    for (col in which(classed)) {
      what <- sprintf("column %s of `%s`", names(x)[col], arg)
      x[[col]] <- plain_numbers(fn, x[[col]], what)
    }
    x <- as.matrix(x)
    if (ncol(x) == 0L) storage.mode(x) <- "double"
  }
  if (!is.matrix(x)) {
    stop_in(fn, sprintf("`%s` must be a numeric matrix or a data frame of numbers; it is %s.",
                        arg, describe(x)))
  }
  if (!(is.double(x) || is.integer(x) || is.logical(x))) {
    stop_in(fn, sprintf("`%s` must be numeric; it is a %s matrix.", arg,
                        typeof(x)))
  }
  if (is.object(x)) x <- plain_numbers(fn, x, sprintf("`%s`", arg))
  x
}

# Logical input is numbers too, as the native routines take it (TRUE is 1).
as_numeric_vector <- function(fn, x, arg) {
  if (missing(x)) {
    stop_in(fn, sprintf("`%s` must be a numeric vector; it is missing.", arg))
  }
  if (!(is.numeric(x) || is.logical(x))) {
    stop_in(fn, sprintf("`%s` must be a numeric vector; it is %s.", arg,
                        describe(x)))
  }
  if (is.object(x)) x <- plain_numbers(fn, x, sprintf("`%s`", arg))
  x
}

# The values of a classed vector or matrix as plain doubles, through its
# class's as.double() method: the native routines would read its storage,
# which for bit64's integer64 is the integers' bits, not their values.
# Integers beyond 2^53 would round, so they are refused instead.
plain_numbers <- function(fn, x, what) {
  if (!(is.numeric(x) || is.logical(x))) {
    stop_in(fn, sprintf("%s must hold plain numbers; it holds %s values.",
                        what, class(x)[1]))
  }
  if (inherits(x, "integer64")) {
    if (!requireNamespace("bit64", quietly = TRUE)) {
      stop_in(fn, sprintf("%s holds integer64 numbers, which need the bit64 package to be read; install it with install.packages(\"bit64\").",
                          what))
    }
    big <- which(abs(x) > 2^53)
    if (length(big) > 0L) {
      stop_in(fn, sprintf("%s holds integer64 values beyond 2^53, such as %s, which a double cannot hold exactly.",
                          what, as.character(x[big[1L]])))
    }
  }
  values <- if (inherits(x, "integer64")) {
    suppressWarnings(as.double(x)) # exact within 2^53; bit64 warns at 2^53
  } else {
    as.double(x)
  }
  if (!is.double(values) || length(values) != length(x)) {
    stop_in(fn, sprintf("%s holds %s values, which as.double() does not turn into one number each.",
                        what, class(x)[1]))
  }
  dim(values) <- dim(x)
  dimnames(values) <- dimnames(x)
  values
}

check_length <- function(fn, x, n, arg, what) {
  if (length(x) != n) {
    stop_in(fn, sprintf("`%s` must have %s (%d); it has %d.", arg, what, n,
                        length(x)))
  }
}

check_same_dim <- function(fn, a, b, arg_a, arg_b) {
  if (!identical(dim(a), dim(b))) {
    stop_in(fn, sprintf("`%s` and `%s` must have the same dimensions; they are %s and %s.",
                        arg_a, arg_b, paste(dim(a), collapse = " x "),
                        paste(dim(b), collapse = " x ")))
  }
}

check_rows <- function(fn, x, n, arg, ref_arg) {
  if (nrow(x) != n) {
    stop_in(fn, sprintf("`%s` must have one row per row of `%s` (%d); it has %d.",
                        arg, ref_arg, n, nrow(x)))
  }
}

# `hint` says why twelve, and what to use for other widths.
check_months <- function(fn, x, arg, hint = NULL) {
  if (ncol(x) != 12L) {
    stop_in(fn, sprintf("`%s` must have 12 columns, one per month; it has %d.%s",
                        arg, ncol(x), if (is.null(hint)) "" else paste0(" ", hint)))
  }
}

# What an argument is, for error messages: "a double vector of length 12".
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.matrix(x)) return(sprintf("a %s matrix", typeof(x)))
  if (is.array(x)) {
    return(sprintf("a %s %s array", paste(dim(x), collapse = " x "), typeof(x)))
  }
  kind <- if (is.atomic(x) && is.null(attr(x, "class"))) {
    paste(typeof(x), "vector")
  } else {
    class(x)[1]
  }
  sprintf("%s %s of length %d", if (grepl("^[aeiou]", kind)) "an" else "a",
          kind, length(x))
}

# A value for error messages, as the user would type it: one string quoted
# (NA bare), one number with as many digits as tell it from its neighbouring
# doubles (3 + 1e-15 is "3.000000000000001", 0.1 stays "0.1"), one logical
# as TRUE, FALSE or NA; anything else, classed values included, as
# describe() says it.
show_value <- function(x) {
  if (!(is.character(x) || is.numeric(x) || is.logical(x)) || is.object(x) ||
      length(x) != 1L) {
    return(describe(x))
  }
  if (is.character(x)) return(if (is.na(x)) "NA" else sprintf("\"%s\"", x))
  if (is.double(x) && is.finite(x)) {
    for (digits in 15:17) {
      shown <- format(x, digits = digits)
      if (isTRUE(suppressWarnings(as.double(shown)) == x)) break
    }
    return(shown)
  }
  format(x)
}

# Stops when `...` holds anything: the options in it are read only for
# rasters. `takes` says what reads them, `given` what the call got instead.
no_raster_options <- function(fn, ..., takes = "a SpatRaster", given = "a matrix") {
  n <- ...length()
  if (n == 0L) return(invisible())
  # Names only: an option is never evaluated just to be refused.
  labels <- ...names()
  if (is.null(labels)) labels <- rep("", n)
  named <- labels[!is.na(labels) & nzchar(labels)]
  unnamed <- n - length(named)
  arguments <- if (n == 1L) "argument" else "arguments"
  got <- if (length(named) == 0L) {
    sprintf("%d unnamed %s", n, arguments)
  } else {
    listed <- c(named, if (unnamed > 0L) paste(unnamed, "unnamed"))
    sprintf("%d %s (%s)", n, arguments, paste(listed, collapse = ", "))
  }
  stop_in(fn, sprintf("`...` takes arguments for %s only; got %s for %s.",
                      takes, got, given))
}

# Vector results carry the places' names when there are any.
name_rows <- function(result, x) {
  rn <- rownames(x)
  if (!is.null(rn)) names(result) <- rn
  result
}

# One of the strings `choices`: the first when the argument is left at its
# default (the whole vector), else the one given.
one_of <- function(fn, value, choices, arg) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || is.na(value) ||
      !value %in% choices) {
    quoted <- sprintf("\"%s\"", choices)
    last <- length(quoted)
    listed <- paste(paste(quoted[-last], collapse = ", "), "or", quoted[last])
    if (length(choices) > 2L) listed <- paste("one of", listed)
    stop_in(fn, sprintf("`%s` must be %s; it is %s.", arg, listed, show_value(value)))
  }
  value
}
