// The shared library's code all comes from the static library linked in whole.
