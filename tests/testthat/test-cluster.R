# The package's batchtools template and the raster functions as Slurm jobs,
# on the cluster tools/local_slurm.sh starts.

skip_if_not_installed("future.batchtools")

slurm_template <- system.file("batchtools", "slurm.tmpl", package = "ombrelux")

# Slurm answers when its controller is up and the node takes jobs.
slurm_running <- function() {
  if (!nzchar(Sys.which("sinfo"))) return(FALSE)
  states <- suppressWarnings(tryCatch(
    system2("sinfo", c("-h", "-o", "%T"), stdout = TRUE, stderr = FALSE,
            timeout = 30),
    error = function(e) character()))
  any(grepl("^(idle|mixed|allocated)", states))
}

skip_without_slurm <- function() {
  if (!slurm_running()) {
    skip(paste("no Slurm cluster answers; start the local one with",
               "`eval \"$(sh tools/local_slurm.sh start)\"`"))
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
