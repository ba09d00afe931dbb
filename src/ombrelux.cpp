// ombrelux: row statistics, climate summaries and grid interpolation.
// The routines live in binding/, stats/, climate/ and interp/; this file sits
// directly in src/ so that R links the library with the C++ linker.
