# The package's batchtools template and the raster functions as Slurm jobs,
# on the cluster tools/local_slurm.sh starts.

# Why these tests skip, also written to the file OMBRELUX_CLUSTER_SKIPPED
# names, for `make test` to say in its closing lines.
skip_cluster <- function(why) {
  out <- Sys.getenv("OMBRELUX_CLUSTER_SKIPPED")
  if (nzchar(out)) writeLines(why, out)
  skip(why)
}

if (!requireNamespace("future.batchtools", quietly = TRUE)) {
  skip_cluster("future.batchtools is not installed (`sh tools/deps.sh cluster` installs it and Slurm)")
}

slurm_template <- system.file("batchtools", "slurm.tmpl", package = "ombrelux")

# Why no Slurm cluster takes jobs, or "" when one does: its controller is
# up and its node is.
slurm_down <- function() {
  if (!nzchar(Sys.which("sinfo"))) {
    return("Slurm is not installed (`sh tools/deps.sh cluster` installs it)")
  }
  states <- suppressWarnings(tryCatch(
    system2("sinfo", c("-h", "-o", "%T"), stdout = TRUE, stderr = FALSE,
            timeout = 30),
    error = function(e) character()))
  if (any(grepl("^(idle|mixed|allocated)", states))) return("")
  paste0("no Slurm cluster answers",
         if (!nzchar(Sys.getenv("SLURM_CONF"))) " (SLURM_CONF is not set)")
}

# Asked once: a controller that is down answers only after a timeout.
slurm_is_down <- slurm_down()

skip_without_slurm <- function() {
  if (nzchar(slurm_is_down)) {
    skip_cluster(paste0(slurm_is_down, "; start the one-machine cluster with ",
                        "`eval \"$(sh tools/local_slurm.sh start)\"` and run them again"))
  }
}

# A Slurm plan for one test, its registries in a folder of the test's own,
# and both undone when it ends.
local_slurm_plan <- function(workers = 4, resources = list(), .env = parent.frame()) {
  cache <- withr::local_tempdir("future-cache", .local_envir = .env)
  withr::local_options(future.cache.path = cache, .local_envir = .env)
  old <- future::plan(future.batchtools::batchtools_slurm,
                      template = slurm_template, workers = workers,
                      resources = resources)
  withr::defer(future::plan(old), envir = .env)
  cache
}

test_that("the template hands a job the resources asked for", {
  skip_without_slurm()
  local_slurm_plan(resources = list(ncpus = 2, memory = 512, walltime = 90))
  job <- future::value(future::future({
    id <- Sys.getenv("SLURM_JOB_ID")
    list(id = id, cpus = Sys.getenv("SLURM_CPUS_PER_TASK"),
         memory = Sys.getenv("SLURM_MEM_PER_NODE"),
         limit = sub(".*TimeLimit=([^ ]+).*", "\\1",
                     paste(system2("scontrol", c("show", "job", id), stdout = TRUE),
                           collapse = " ")))
  }))
  expect_match(job$id, "^[0-9]+$")
  expect_identical(job[c("cpus", "memory")], list(cpus = "2", memory = "512"))
  # Slurm counts minutes: 90 seconds ask for two.
  expect_identical(job$limit, "00:02:00")
})

test_that("the template refuses resources that would change the job script", {
  skip_without_slurm()
  # Refused while the script is written, before anything is submitted
  # (batchtools itself checks that `ncpus` is a count).
  cases <- list(
    list(list(memory = "1G\n#SBATCH --uid=0"), "resource `memory`"),
    list(list(memory = "4G; touch /tmp/x"), "resource `memory`"),
    list(list(partition = "local\nrm -rf ~"), "resource `partition`"),
    list(list(walltime = "1:00:00"), "resource `walltime`")
  )
  for (case in cases) {
    local({
      local_slurm_plan(resources = case[[1]])
      # brew prints the error as well as raising it.
      utils::capture.output(type = "message",
        expect_error(future::future(1), paste0("slurm.tmpl: ", case[[2]]),
                     label = deparse(case[[1]])))
    })
  }
})

# Inputs on disk, as a cluster's jobs need them: 12 monthly layers each of
# tmin, tmax and prec, and two years of the three for bioclim_years().
write_inputs <- function(dir, nrow = 16, ncol = 9) {
  layers <- function(n, seed) {
    r <- terra::rast(nrows = nrow, ncols = ncol, nlyrs = n, xmin = 10,
                     xmax = 10 + 0.5 * ncol, ymin = -3, ymax = -3 + 0.25 * nrow,
                     crs = "EPSG:4326")
    terra::values(r) <- awkward_matrix(nrow * ncol, n, seed = seed)
    r
  }
  rasters <- list(tmin = layers(12, 1), tmax = layers(12, 2), prec = layers(12, 3),
                  tmin2 = layers(24, 4), tmax2 = layers(24, 5), prec2 = layers(24, 6))
  files <- file.path(dir, paste0(names(rasters), ".tif"))
  for (i in seq_along(rasters)) {
    terra::writeRaster(rasters[[i]], files[i], datatype = "FLT8S")
  }
  stats::setNames(lapply(files, terra::rast), names(rasters))
}

# The inputs write_inputs() leaves in a folder, for written().
input_names <- paste0(c("tmin", "tmax", "prec"), rep(c("", "2"), each = 3), ".tif")

# The awkward fixtures hold places bioclim() rightly calls suspect.
quietly <- function(expr) suppressWarnings(expr)

# Blocks of two rows (eight on the fixtures' sixteen), so that four workers
# get four strips; no progress bar. Restored when the test ends.
local_eight_blocks <- function(.env = parent.frame()) {
  local_terra_options(progress = 0, steps = 8, .env = .env)
}

test_that("option `ombrelux.strips` sets the strips of a run on workers", {
  skip_if_not_installed("terra")
  dir <- withr::local_tempdir()
  r <- write_inputs(dir)
  local_eight_blocks()
  old_plan <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old_plan))
  withr::local_options(ombrelux.strips = 3)
  quietly(bioclim(r$tmin, r$tmax, r$prec, filename = file.path(dir, "bio.vrt")))
  expect_length(list.files(file.path(dir, "bio_parts")), 3)
  for (bad in list(0, 2.5, "4", c(2, 3), NA)) {
    withr::local_options(ombrelux.strips = bad)
    expect_error(bioclim(r$tmin, r$tmax, r$prec),
                 "^bioclim\\(\\): option `ombrelux.strips` must be one whole number of at least 1",
                 label = deparse(bad))
  }
})

test_that("as Slurm jobs the raster functions give the one-session numbers bit for bit", {
  skip_if_not_installed("terra")
  skip_without_slurm()
  dir <- withr::local_tempdir()
  r <- write_inputs(dir)
  fine <- terra::rast(nrows = 37, ncols = 23, xmin = 10.1, xmax = 14.3,
                      ymin = -2.9, ymax = 0.9, crs = "EPSG:4326")
  withr::local_options(ombrelux.strips = NULL)
  local_eight_blocks()
  runs <- list(
    bioclim_vrt = function(f) bioclim(r$tmin, r$tmax, r$prec, filename = f("bio.vrt"),
                                      datatype = "FLT8S"),
    bioclim_tif = function(f) bioclim(r$tmin, r$tmax, r$prec, filename = f("bio.tif"),
                                      datatype = "FLT8S"),
    interp = function(f) interp2raster(r$tmin, fine, "bicubic"),
    years = function(f) bioclim_years(r$tmin2, r$tmax2, r$prec2,
                                      filename = f("years.vrt"), datatype = "FLT8S")
  )
  one_session <- lapply(runs, function(run) {
    cells_of(quietly(run(function(name) file.path(dir, paste0("one_", name)))))
  })

  cache <- local_slurm_plan(workers = 4)
  for (name in names(runs)) {
    got <- quietly(runs[[name]](function(name) file.path(dir, name)))
    expect_true(same_bits(cells_of(got), one_session[[name]]), label = name)
  }
  # One strip per worker, each a job, its part beside the .vrt.
  expect_length(list.files(file.path(dir, "bio_parts")), 4)
  expect_length(list.files(file.path(dir, "years_parts")), 4)
  # Fewer when asked, never more than the workers.
  for (strips in c(2, 9)) {
    withr::with_options(list(ombrelux.strips = strips), quietly(runs$bioclim_vrt(
      function(name) file.path(dir, paste0("strips_", name)))))
    expect_length(list.files(file.path(dir, "strips_bio_parts")), min(strips, 4))
    unlink(file.path(dir, c("strips_bio.vrt", "strips_bio_parts")), recursive = TRUE)
  }
  # batchtools asks Slurm for the jobs of $USER, which a container may not set.
  withr::with_envvar(c(USER = NA), {
    got <- quietly(runs$bioclim_tif(function(name) file.path(dir, "no_user.tif")))
  })
  expect_true(same_bits(cells_of(got), one_session$bioclim_tif))
  # The jobs' registries are gone.
  expect_identical(list.files(cache, all.files = TRUE, no.. = TRUE), character(0))
})

test_that("a job that dies stops the run with its rows and its log's last lines, and leaves no trace", {
  skip_if_not_installed("terra")
  skip_without_slurm()
  dir <- withr::local_tempdir()
  r <- write_inputs(dir)
  inputs <- r[c("tmin", "tmax", "prec")]
  local_eight_blocks()
  template <- terra::rast(r$tmin, nlyrs = 19)
  names(template) <- paste0("bio", 1:19)
  # The job computing rows 9 to 12 (of four strips of four rows) ends as
  # `death` says: Slurm cancels it while it sleeps, or its R is killed.
  dying <- function(death) {
    f <- function(inputs, row, nrows, args) {
      if (row == 9) eval(death)
      bioclim_block(inputs, row, nrows, args)
    }
    environment(f) <- list2env(list(death = death), parent = asNamespace("ombrelux"))
    f
  }
  # Each over an earlier result of another format. future.batchtools 0.12
  # counts a job that died as a busy worker for the rest of the session:
  # two of the plan's four, so that the next call still gets jobs.
  deaths <- list(
    list(quote({system2("scancel", Sys.getenv("SLURM_JOB_ID")); Sys.sleep(120)}),
         "slurmstepd[^:]*: error: \\*\\*\\* JOB [0-9]+ ON .* CANCELLED AT", "old.vrt"),
    list(quote(tools::pskill(Sys.getpid(), 9L)), "line [0-9]+: +[0-9]+ Killed +Rscript",
         "new.tif")
  )
  cache <- local_slurm_plan(workers = 4)
  earlier <- quietly(bioclim(r$tmin, r$tmax, r$prec, filename = file.path(dir, "old.vrt")))
  before <- written(dir, input_names)
  sums <- tools::md5sum(file.path(dir, before[!dir.exists(file.path(dir, before))]))
  args <- list(choices = ombrelux:::bioclim_choices("bioclim"))
  for (death in deaths) {
    f <- death[[3]]
    expect_error(quietly(ombrelux:::run_blocks(template, inputs, dying(death[[1]]), args,
                                               "bioclim", filename = file.path(dir, f),
                                               overwrite = TRUE)),
                 paste0("^bioclim\\(\\): a worker died while computing rows 9 to 12 ",
                        "\\(its batchtools job ended without a result\\)\\. ",
                        "The last lines of its log:\n(  .*\n)*  .*", death[[2]]),
                 label = f)
    expect_identical(written(dir, input_names), before, label = f)
    expect_identical(tools::md5sum(names(sums)), sums, label = f)
    expect_identical(list.files(cache, all.files = TRUE, no.. = TRUE), character(0),
                     label = f)
  }
  # The next call works, and gives the earlier numbers.
  again <- quietly(bioclim(r$tmin, r$tmax, r$prec, filename = file.path(dir, "new.tif")))
  expect_true(same_bits(cells_of(again), cells_of(earlier)))
  # On a plan of two workers, both counted busy, a call would wait for ever.
  local_slurm_plan(workers = 2)
  expect_error(bioclim(r$tmin, r$tmax, r$prec, filename = file.path(dir, "late.tif")),
               "^bioclim\\(\\): future.batchtools counts all 2 workers of the plan as busy: .*Start R afresh")
})

test_that("a job Slurm refuses, or cannot be asked for, stops the run with Slurm's own words", {
  skip_if_not_installed("terra")
  skip_without_slurm()
  dir <- withr::local_tempdir()
  r <- write_inputs(dir)
  local_eight_blocks()
  cases <- list(
    list(resources = list(partition = "nosuch"), env = character(),
         said = "sbatch: error: .*invalid partition specified: nosuch"),
    # Without it (and no default file) Slurm's commands know no cluster.
    list(resources = list(), env = c(SLURM_CONF = NA),
         said = "squeue: .*configuration.*\nSLURM_CONF is not set in this session")
  )
  default_conf <- any(file.exists(c("/etc/slurm/slurm.conf", "/etc/slurm-llnl/slurm.conf")))
  for (case in cases) {
    if (default_conf && length(case$env)) next
    local({
      cache <- local_slurm_plan(workers = 4, resources = case$resources)
      withr::local_envvar(case$env)
      expect_error(quietly(bioclim(r$tmin, r$tmax, r$prec, filename = file.path(dir, "bio.vrt"))),
                   paste0("^bioclim\\(\\): the batchtools job for rows 1 to [0-9]+ ",
                          "could not be submitted:\n  .*", case$said),
                   label = case$said)
      expect_identical(written(dir, input_names), character(0), label = case$said)
      expect_identical(list.files(cache, all.files = TRUE, no.. = TRUE), character(0),
                       label = case$said)
    })
  }
})

# Runs `code` (lines of R) in a fresh Rscript started as a user starts one,
# in the folder `from`: R_LIBS unset, so that the script's own .libPaths()
# is the library path, unless `env` (NAME=value) sets it. Returns what it
# printed.
rscript_as_user <- function(code, from, env = character()) {
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(code, script)
  suppressWarnings(system2("env", c("-C", shQuote(from), "-u", "R_LIBS", shQuote(env),
                                    shQuote(file.path(R.home("bin"), "Rscript")),
                                    "--vanilla", shQuote(script)),
                           stdout = TRUE, stderr = TRUE, timeout = 300))
}

test_that("jobs load the packages from the library path the session's script set", {
  skip_if_not_installed("terra")
  skip_without_slurm()
  dir <- withr::local_tempdir()
  r <- write_inputs(dir)
  local_eight_blocks()
  one_session <- cells_of(quietly(bioclim(r$tmin, r$tmax, r$prec)))
  # A template of a user's own, as batchtools' documentation writes them.
  own <- file.path(dir, "own.tmpl")
  writeLines(c("#!/bin/bash",
               "#SBATCH --job-name=<%= job.name %>",
               "#SBATCH --output=<%= log.file %>",
               "#SBATCH --error=<%= log.file %>",
               "#SBATCH --ntasks=1",
               "Rscript -e 'batchtools::doJobCollection(\"<%= uri %>\")'"), own)
  # The same with the lines the README gives for sites whose jobs start
  # with `--export=NONE`.
  exporting <- file.path(dir, "exporting.tmpl")
  writeLines(c(readLines(own)[1:5],
               "<% r.libs <- paste(setdiff(.libPaths(), .Library), collapse = \":\") -%>",
               "<%= if (nzchar(r.libs)) paste0(\"export R_LIBS=\", shQuote(r.libs)) %>",
               readLines(own)[6]), exporting)
  libs <- unique(c(dirname(find.package("ombrelux")), .libPaths()))
  # R started in a folder of its own with R_LIBS naming the package's
  # library relatively, then the script moves to the data.
  start <- file.path(dir, "start")
  dir.create(start)
  file.symlink(libs[1], file.path(start, "lib"))
  relative <- paste0("R_LIBS=", paste(c("lib", libs[-1]), collapse = .Platform$path.sep))
  run <- function(template, name, env = character(), script_libs = TRUE) {
    rscript_as_user(from = start, env = env, code = c(
      if (script_libs) sprintf(".libPaths(%s)", paste(deparse(libs), collapse = "")),
      "library(ombrelux)",
      sprintf("setwd(%s)", deparse(dir)),
      "terra::terraOptions(progress = 0, steps = 8)",
      "r <- lapply(c('tmin.tif', 'tmax.tif', 'prec.tif'), terra::rast)",
      "options(future.cache.path = '.future')",
      sprintf("future::plan(future.batchtools::batchtools_slurm, template = %s, workers = 2)",
              deparse(template)),
      sprintf("res <- tryCatch(suppressWarnings(bioclim(r[[1]], r[[2]], r[[3]], filename = %s, datatype = 'FLT8S')),",
              deparse(name)),
      "                error = function(e) e)",
      "cat(if (inherits(res, 'error')) conditionMessage(res) else 'done', '\n')"
    ))
  }
  # sbatch passes on the environment it is called in, unless the site
  # says otherwise (SBATCH_EXPORT=NONE): then the package's template still
  # carries the path, and a template of one's own must.
  cases <- list(
    list(template = slurm_template, env = character(), ok = TRUE),
    list(template = own, env = character(), ok = TRUE),
    list(template = slurm_template, env = "SBATCH_EXPORT=NONE", ok = TRUE),
    list(template = own, env = "SBATCH_EXPORT=NONE", ok = FALSE),
    list(template = exporting, env = "SBATCH_EXPORT=NONE", ok = TRUE),
    list(template = slurm_template, env = relative, ok = TRUE, script_libs = FALSE)
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    label <- paste(basename(case$template), case$env)
    name <- sprintf("bio%i.vrt", i)
    said <- run(case$template, name, case$env, !isFALSE(case$script_libs))
    if (case$ok) {
      expect_identical(said, "done ", label = label)
      got <- terra::rast(file.path(dir, name))
      expect_true(same_bits(cells_of(got), one_session), label = label)
    } else {
      expect_match(paste(said, collapse = "\n"),
                   paste0("bioclim\\(\\): the batchtools job for rows [0-9]+ to [0-9]+ could not load ",
                          "the package ombrelux .*R_LIBS \\(", dirname(find.package("ombrelux")),
                          ".*--export=NONE"),
                   label = label)
      expect_false(file.exists(file.path(dir, name)), label = label)
    }
  }
  expect_identical(list.files(file.path(dir, ".future")), character(0))
})

test_that("jobs that start in another folder find inputs and destination given relatively", {
  skip_if_not_installed("terra")
  skip_without_slurm()
  dir <- withr::local_tempdir()
  write_inputs(dir)
  withr::local_dir(dir)
  r <- lapply(c(tmin = "tmin.tif", tmax = "tmax.tif", prec = "prec.tif"), terra::rast)
  local_eight_blocks()
  one_session <- cells_of(quietly(bioclim(r$tmin, r$tmax, r$prec)))
  # As on a node whose jobs start in the user's home: the same template,
  # with the job's R started in `/`.
  elsewhere <- file.path(withr::local_tempdir(), "elsewhere.tmpl")
  writeLines(sub("^Rscript ", "cd / && Rscript ", readLines(slurm_template)), elsewhere)
  withr::local_options(future.cache.path = ".future")
  old_plan <- future::plan(future.batchtools::batchtools_slurm, template = elsewhere,
                           workers = 4)
  withr::defer(future::plan(old_plan))
  got <- quietly(bioclim(r$tmin, r$tmax, r$prec, filename = "bio.vrt", datatype = "FLT8S"))
  expect_true(same_bits(cells_of(got), one_session))
  expect_length(list.files("bio_parts"), 4)
})
