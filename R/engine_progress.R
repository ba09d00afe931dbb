# The one progress bar of a run, shown by the session whatever computes the
# blocks.

# The bar the session shows for a run of `blocks` blocks (as one session
# cuts them; a fraction where workers cut finer), under the one rule of
# show_progress(). The call's `progress` write option, when given, stands
# for terra's; either asks for a bar when set, and terra's asks nothing at
# its default. NULL for none.
progress_bar <- function(blocks, wopt = list()) {
  progress <- wopt[["progress"]]
  asked <- !is.null(progress)
  if (!asked) {
    progress <- terra::terraOptions(print = FALSE)$progress
    asked <- !identical(as.numeric(progress), terra_default_progress)
  }
  if (!show_progress(blocks, progress, asked, interactive())) return(NULL)
  utils::txtProgressBar(min = 0, max = blocks, style = 3)
}

# Whether a run of `blocks` blocks shows a bar. As in terra's own functions,
# `progress` is the fewest blocks that do, 0 for never. Unasked, only where
# someone watches (an interactive session), and only for runs of more than
# a few blocks: a bar that flashes by, or fills a batch job's log, says
# nothing. A `progress` asked for in the call counts in any session.
show_progress <- function(blocks, progress, asked, interactive) {
  if (!is.numeric(progress) || length(progress) != 1L || is.na(progress) ||
      progress <= 0 || blocks < progress) {
    return(FALSE)
  }
  asked || (interactive && blocks > few_blocks)
}

few_blocks <- 4

# terra's `progress` option as it starts.
terra_default_progress <- 3
