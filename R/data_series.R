# The monthly station series shipped in data/.

#' Colorado monthly station series 1961-1997, and normals of other stations
#'
#' The monthly records, January 1961 to December 1997, of half the weather
#' stations of the box around Colorado that [colorado] covers (-109.5 to
#' -101 degrees east, 36.5 to 41.5 degrees north), and the monthly normals
#' of the other half for 1961-1990 and 1968-1997. The series make
#' coarse normals of a reference period and of a later one with
#' [normals()] (gridded, say, to 0.5 degrees); the other stations' normals
#' are the fine reference to bring the change onto, and the later normals
#' what to check the result against.
#'
#' The 356 stations with any record in 1961-1997 were split at random into
#' two halves of 178 (`set.seed(1961)`, see the script). Missing months are
#' `NA`: records start and stop, and some stations report temperature or
#' precipitation only. The normals are those [normals()] gives: the mean
#' of the years present, `NA` where fewer than 80 % of the years (24 of
#' 30) have a record, rounded to 0.01.
#'
#' @format A list of five elements:
#' * `stations`: a data frame of the stations with series: `id` (station
#'   identifier, character), `name` (character), `lon`, `lat` (degrees) and
#'   `elev` (recorded elevation, m), as in [colorado].
#' * `tmin`, `tmax`: station x 444 matrices of the monthly means of daily
#'   minimum and maximum temperature (degrees C, to 0.1), rows named by
#'   station id, columns `"1961-01"` to `"1997-12"`, as [normals()] and
#'   [bioclim_years()] read them.
#' * `prec`: the monthly precipitation totals (mm, whole), shaped like
#'   `tmin`.
#' * `others`: the other stations: `stations`, a data frame as above;
#'   `reference`, a list of `tmin`, `tmax` and `prec`, station x 12
#'   matrices (columns `Jan` to `Dec`) of their 1961-1990 normals; and
#'   `later`, the same for 1968-1997.
#'
#' @source Derived from the `COmonthlyMet` data of the fields package
#'   (Nychka, Furrer, Paige and Sain, <https://github.com/dnychka/fieldsRPackage>),
#'   version 14.1, by the script `data-raw/colorado_series.R` in the
#'   package's sources: the records `CO.tmin`, `CO.tmax`, `CO.ppt`,
#'   `CO.years`, `CO.id`, `CO.names`, `CO.loc` and `CO.elev`, whose origin
#'   [colorado] describes. `CO.ppt` is in centimetres, whatever fields
#'   says, and is multiplied by 10 here.
#'
#'   fields and its data are distributed under the GNU General Public
#'   License, version 2 or later; this derived data set is distributed with
#'   ombrelux under the GPL, version 3 or later.
#' @examples
#' s <- colorado_series
#' dim(s$tmin)
#' ref <- normals(s$tmin, 1961:1990)
#' later <- normals(s$tmin, 1968:1997)
#' # The mean change of the stations with both, month by month.
#' round(colMeans(later - ref, na.rm = TRUE), 2)
#' @seealso [normals()], [colorado] for the normals of all the stations
#'   with 20 years of records or more, and the elevation grid.
#' @docType data
#' @keywords datasets
#' @name colorado_series
#' @usage colorado_series
NULL
