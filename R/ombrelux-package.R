#' ombrelux: exact, fast climate statistics and grid interpolation
#'
#' Turns monthly minimum and maximum temperature and precipitation, for
#' millions of places or for rasters larger than memory, into per-place
#' statistics and the 19 bioclimatic variables, and resamples climate grids
#' onto finer grids or points. The arithmetic of every routine is fixed, so
#' results agree to the last bit on every machine, compiler setting, block
#' size and number of workers.
#'
#' @section Where to start:
#' `vignette("ombrelux", package = "ombrelux")` walks from monthly climate
#' to bioclimatic variables and fine grids on the bundled [colorado] data,
#' and from climate-model files to future bioclimatic variables at a finer
#' grid. `demo("ombrelux", package = "ombrelux")` runs the main job on that
#' data, draws maps, and checks downscaling and change factors on held-out
#' stations. [bioclim()] is the function most users want first.
#'
#' @section Functions by task:
#' \describe{
#'   \item{Bioclimatic variables}{[bioclim()] gives the 19 variables of
#'     matrices, data frames or `SpatRaster`s, with a choice of variables
#'     and of the conventions other tools use; [bioclim_raster()] is its
#'     raster form, documented with the options for files and workers.}
#'   \item{Yearly series}{[bioclim_years()] gives the variables of every
#'     year of a monthly series, as an array or a raster of 19 layers a
#'     year.}
#'   \item{Interpolation}{[interp2grid()] and [interp2pnts()] resample a
#'     grid held as a matrix onto a finer grid or at points, by bilinear,
#'     bicubic or cubic convolution interpolation.}
#'   \item{Rasters}{[interp2raster()] resamples every layer of a
#'     `SpatRaster` onto the cells of another; [interp2pnts_raster()]
#'     samples it at points (a matrix, data frame or `SpatVector`).}
#'   \item{Downscaling}{[downscale()] puts coarse climate onto a fine grid
#'     or points, filling the gaps along coasts and following elevation by
#'     lapse rates.}
#'   \item{Climate-model output}{[normals()] gives the monthly normals of
#'     a monthly series over chosen years, from matrices or from model
#'     files in K and kg m-2 s-1 on their own calendars;
#'     [downscale_change()] brings the change between two periods of
#'     normals onto a fine baseline climatology, as a difference or a
#'     ratio, for future (or past) climate at fine resolution.}
#'   \item{Files and workers}{Every raster function works block by block of
#'     rows, writes under a temporary name that is renamed when complete,
#'     and runs on the workers of a `future` plan (one machine, a cluster,
#'     or Slurm through `future.batchtools`); [bioclim_raster()] describes
#'     the files, formats and workers for all of them.}
#'   \item{Row routines}{[rowMin()], [rowMax()], [rowSum()], [rowMean()],
#'     [rowSD()] and [rowCov()] over the columns of a matrix;
#'     [createTmean()], [createBio02()] and [createWWCD()], the monthly
#'     summaries the variables are built from.}
#'   \item{Example data}{[colorado]: monthly normals of stations in and
#'     around Colorado, with an elevation grid; [colorado_series]: the
#'     monthly series 1961-1997 of half those stations, and the 1961-1990
#'     and 1968-1997 normals of the other half.}
#' }
#'
#' @examples
#' bio <- bioclim(colorado$tmin, colorado$tmax, colorado$prec)
#' round(head(bio[, c("bio1", "bio5", "bio6", "bio12")]), 1)
#' @useDynLib ombrelux
#' @keywords internal
"_PACKAGE"
