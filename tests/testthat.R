library(testthat)
library(ombrelux)

test_check("ombrelux")
