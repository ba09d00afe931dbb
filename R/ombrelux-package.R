#' ombrelux: exact, fast climate statistics and grid interpolation
#'
#' Row statistics over monthly matrices ([rowMin()], [rowMean()], [rowSD()],
#' ...), climate summaries ([createTmean()], [createBio02()],
#' [createWWCD()]) and grid interpolation. The arithmetic of every routine is
#' fixed, so results agree to the last bit on every machine and compiler
#' setting.
#'
#' @useDynLib ombrelux
#' @keywords internal
"_PACKAGE"
