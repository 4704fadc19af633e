# Draws a cover for every game of the demo catalogue: an SVG image (16:9) from the
# game's title, short code and colours, with a sky of dots and a hill line whose
# places come from the title, so that each game looks its own and the same on
# every build. Nothing but the catalogue goes in.
#   cmake -DCATALOG=<catalog.json> -DOUT=<folder> -P make_covers.cmake
# Writes <folder>/<product>.svg for every game whose "cover" is "/cover/<product>.svg".

file(READ "${CATALOG}" catalog)
string(JSON count LENGTH "${catalog}" games)
math(EXPR last "${count} - 1")

# The colour under key, or the fallback when the game has none.
function(colour_of game key fallback out)
  string(JSON c ERROR_VARIABLE err GET "${game}" colors ${key})
  if(err OR NOT c MATCHES "^#[0-9a-fA-F]+$")
    set(c "${fallback}")
  endif()
  set(${out} "${c}" PARENT_SCOPE)
endfunction()

# Text for SVG: the five characters that mean something in XML, escaped.
function(xml_text text out)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  string(REPLACE "'" "&apos;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The number (0 .. 255) in the hex digest at byte position i.
function(byte_at digest i out)
  math(EXPR at "(${i} * 2) % 64")
  string(SUBSTRING "${digest}" ${at} 2 hex)
  math(EXPR v "0x${hex}")
  set(${out} ${v} PARENT_SCOPE)
endfunction()

# from + (the byte at position i) * span / 255: a place within [from, from + span].
function(place_at digest i from span out)
  byte_at("${digest}" ${i} v)
  math(EXPR v "${from} + ${v} * ${span} / 255")
  set(${out} ${v} PARENT_SCOPE)
endfunction()

foreach(i RANGE ${last})
  string(JSON game GET "${catalog}" games ${i})
  string(JSON product GET "${game}" product)
  string(JSON cover ERROR_VARIABLE no_cover GET "${game}" cover)
  if(no_cover OR NOT cover STREQUAL "/cover/${product}.svg")
    continue()
  endif()
  string(JSON title GET "${game}" title)
  string(JSON code ERROR_VARIABLE no_code GET "${game}" code)
  if(no_code)
    set(code "")
  endif()
  colour_of("${game}" a "#ffffff" a)
  colour_of("${game}" b "#202020" b)
  colour_of("${game}" bg1 "#202030" bg1)
  colour_of("${game}" bg2 "#404060" bg2)
  xml_text("${title}" title_xml)
  xml_text("${code}" code_xml)
  string(SHA256 digest "${title}")

  # The sky: twelve dots of the accent colour.
  set(dots "")
  foreach(k RANGE 11)
    math(EXPR kx "${k} * 2")
    math(EXPR ky "${k} * 2 + 1")
    byte_at("${digest}" ${kx} x)
    byte_at("${digest}" ${ky} y)
    math(EXPR cx "20 + ${x} * 600 / 255")
    math(EXPR cy "18 + ${y} * 150 / 255")
    math(EXPR r "1 + (${x} + ${y}) % 4")
    math(EXPR o "35 + (${x} * ${y}) % 60")
    string(APPEND dots "  <circle cx=\"${cx}\" cy=\"${cy}\" r=\"${r}\" fill=\"${a}\" opacity=\".${o}\"/>\n")
  endforeach()

  # The big light: a disc of the accent colour, placed after the title.
  place_at("${digest}" 24 130 380 sun_x)
  byte_at("${digest}" 25 s)
  math(EXPR sun_r "48 + ${s} % 40")

  # Two hill lines: the far one in the light background colour, the near one in
  # the dark accent.
  set(far "M0 260")
  set(near "M0 300")
  foreach(k RANGE 8)
    math(EXPR x "${k} * 80")
    math(EXPR bf "26 + ${k}")
    math(EXPR bn "36 + ${k}")
    place_at("${digest}" ${bf} 200 70 yf)
    place_at("${digest}" ${bn} 255 50 yn)
    string(APPEND far " L${x} ${yf}")
    string(APPEND near " L${x} ${yn}")
  endforeach()
  string(APPEND far " L640 360 L0 360 Z")
  string(APPEND near " L640 360 L0 360 Z")

  file(WRITE "${OUT}/${product}.svg" "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 640 360\" width=\"640\" height=\"360\">
  <defs>
    <linearGradient id=\"sky\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">
      <stop offset=\"0\" stop-color=\"${bg1}\"/>
      <stop offset=\"1\" stop-color=\"${bg2}\"/>
    </linearGradient>
    <radialGradient id=\"glow\">
      <stop offset=\"0\" stop-color=\"${a}\" stop-opacity=\".55\"/>
      <stop offset=\"1\" stop-color=\"${a}\" stop-opacity=\"0\"/>
    </radialGradient>
  </defs>
  <rect width=\"640\" height=\"360\" fill=\"url(#sky)\"/>
${dots}  <circle cx=\"${sun_x}\" cy=\"150\" r=\"${sun_r}\" fill=\"url(#glow)\"/>
  <circle cx=\"${sun_x}\" cy=\"150\" r=\"${sun_r}\" fill=\"none\" stroke=\"${a}\" stroke-width=\"3\" opacity=\".8\"/>
  <path d=\"${far}\" fill=\"${bg2}\" opacity=\".9\"/>
  <path d=\"${far}\" fill=\"none\" stroke=\"${a}\" stroke-width=\"2\" opacity=\".5\"/>
  <path d=\"${near}\" fill=\"${b}\"/>
  <text x=\"32\" y=\"322\" font-family=\"sans-serif\" font-size=\"54\" font-weight=\"800\" fill=\"${a}\" letter-spacing=\"1\">${title_xml}</text>
  <text x=\"34\" y=\"264\" font-family=\"sans-serif\" font-size=\"18\" font-weight=\"700\" fill=\"${a}\" opacity=\".75\" letter-spacing=\"6\">${code_xml}</text>
</svg>
")
endforeach()
