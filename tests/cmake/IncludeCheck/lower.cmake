set(library lower)
set(linked "")
set(files "src/lower/Lower.h;src/lower/Helper.h")
