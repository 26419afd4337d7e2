# cmake -DOUT=<file> -DIN="<a>;<b>;..." -P concat.cmake: writes the files of IN, one after another, to OUT.
file(WRITE ${OUT}.tmp "")
foreach(f ${IN})
  file(READ ${f} text)
  file(APPEND ${OUT}.tmp "${text}")
endforeach()
file(RENAME ${OUT}.tmp ${OUT})
