# Argument checks and conversions shared by the user API. Each takes the
# name of the exported function it checks for, `fn`, so that every error
# starts with the function the user called.

# Stops with "fn(): message", without the internal call that raised it.
stop_in <- function(fn, ...) {
  stop(fn, "(): ", ..., call. = FALSE)
}

# A numeric matrix for the native routines: double and integer matrices pass
# through untouched (no copy), data frames of numbers become matrices.
as_numeric_matrix <- function(fn, x, arg) {
  if (is.data.frame(x)) {
    numeric_cols <- vapply(x, function(col) is.numeric(col) || is.logical(col),
                           logical(1))
    if (!all(numeric_cols)) {
      stop_in(fn, sprintf("`%s` must hold numbers only; column(s) %s do not.",
                          arg, paste(names(x)[!numeric_cols], collapse = ", ")))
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
  x
}

# Logical input is numbers too, as the native routines take it (TRUE is 1).
as_numeric_vector <- function(fn, x, arg) {
  if (!(is.numeric(x) || is.logical(x))) {
    stop_in(fn, sprintf("`%s` must be a numeric vector; it is %s.", arg,
                        describe(x)))
  }
  x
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

check_months <- function(fn, x, arg, at_least = FALSE) {
  ok <- if (at_least) ncol(x) >= 12L else ncol(x) == 12L
  if (!ok) {
    stop_in(fn, sprintf("`%s` must have %s12 columns, one per month; it has %d.",
                        arg, if (at_least) "at least " else "", ncol(x)))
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

# Vector results carry the places' names when there are any.
name_rows <- function(result, x) {
  rn <- rownames(x)
  if (!is.null(rn)) names(result) <- rn
  result
}
