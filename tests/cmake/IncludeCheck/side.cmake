set(library side)
set(linked "lower")
set(files "src/side/Side.h")
