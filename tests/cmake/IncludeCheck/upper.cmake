set(library upper)
set(linked "lower")
set(files "src/upper/Upper.h")
