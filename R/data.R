# The example data shipped in data/.

#' Colorado station climate normals 1961-1990 and an elevation grid
#'
#' Monthly climate normals for the 376 weather stations of a longitude and
#' latitude box around Colorado (-109.5 to -101 degrees east, 36.5 to 41.5
#' degrees north), with the stations' locations and a 2.5 arc-minute
#' (about 4 km) elevation grid of the same box. It is ready for [bioclim()]
#' and [interp2pnts()]; see `demo("ombrelux")`.
#'
#' A normal is the mean, over the years 1961 to 1990 with a record, of a
#' station's value for that calendar month. Where a station has fewer than
#' 20 years of records for a month, that month's normal is `NA`; 182
#' stations have all 36 normals, and some have none. Normals are rounded to
#' 0.01.
#'
#' @format A list of five elements:
#' * `stations`: a data frame with one row per station: `id` (station
#'   identifier, character), `name` (character, at most 12 characters as in
#'   the source), `lon`, `lat` (degrees) and `elev` (recorded elevation, m).
#' * `tmin`, `tmax`: 376 x 12 matrices of the monthly means of daily minimum
#'   and maximum temperature (degrees C), rows named by station id, columns
#'   `Jan` to `Dec`.
#' * `prec`: a 376 x 12 matrix of monthly precipitation totals (mm), shaped
#'   like `tmin`.
#' * `elevation`: an elevation grid as a list of `x` (205 longitudes,
#'   increasing), `y` (119 latitudes, increasing) and `z`, a 205 x 119 matrix
#'   of elevations (m) with `z[i, j]` at (`x[i]`, `y[j]`): the layout
#'   [interp2pnts()] and [graphics::image()] take.
#'
#' @source Derived from the `COmonthlyMet` data of the fields package
#'   (Nychka, Furrer, Paige and Sain, <https://github.com/dnychka/fieldsRPackage>),
#'   version 14.1, by the script `data-raw/colorado.R` in the package's
#'   sources: the station records `CO.tmin`, `CO.tmax`, `CO.ppt` (1895-1997),
#'   `CO.id`, `CO.names`, `CO.loc`, `CO.elev` and the grid `CO.elevGrid`.
#'   fields describes the records as a Colorado subset of its observed
#'   monthly US record 1895-1997, kept from the stations that report both
#'   temperature and precipitation at matching locations; its `RMprecip`
#'   help credits that record to the Geophysical Statistics Project at the
#'   National Center for Atmospheric Research (NCAR). fields documents
#'   `CO.ppt` in millimetres, but its values are centimetres (Denver's
#'   1961-1990 months add up to 39.6 against an observed normal of about
#'   390 mm), so they are multiplied by 10 here.
#'
#'   fields and its data are distributed under the GNU General Public
#'   License, version 2 or later; this derived data set is distributed with
#'   ombrelux under the GPL, version 3 or later.
#' @examples
#' str(colorado$stations)
#' bio <- bioclim(colorado$tmin, colorado$tmax, colorado$prec)
#' summary(bio[, c("bio1", "bio12")])
#' image(colorado$elevation, col = terrain.colors(50), asp = 1.3)
#' points(colorado$stations$lon, colorado$stations$lat, pch = 20, cex = 0.5)
#' @seealso [bioclim()], and `demo("ombrelux", package = "ombrelux")`,
#'   which maps the variables over the grid.
#' @docType data
#' @keywords datasets
#' @name colorado
#' @usage colorado
NULL
