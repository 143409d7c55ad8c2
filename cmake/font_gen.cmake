# Turns a gzipped PSF1 console font with 8x8 glyphs into a C++ table of the printable ASCII
# characters (U+0020 to U+007E). Run as a script:
#   cmake -DPSF=<font.psf.gz> -DOUT=<font8x8.cpp> -P font_gen.cmake
# Glyph row byte r of the output has bit b set when the pixel in column b from the left is drawn;
# PSF rows keep the leftmost pixel in the most significant bit, so every row is mirrored.
# A CMake script rather than a host tool, so a cross build needs no native compiler.

cmake_minimum_required(VERSION 3.25)

if(NOT PSF OR NOT OUT)
  message(FATAL_ERROR "font_gen.cmake needs -DPSF=<font.psf.gz> and -DOUT=<file.cpp>")
endif()

find_program(GZIP_PROGRAM gzip REQUIRED)
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
set(raw "${OUT}.psf")
execute_process(COMMAND "${GZIP_PROGRAM}" -dc "${PSF}" OUTPUT_FILE "${raw}" RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "cannot decompress ${PSF}: ${gzip_result}")
endif()
file(READ "${raw}" hex HEX)
file(REMOVE "${raw}")
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")

# byte_at(<var> <offset>): the unsigned value of one byte of the file.
macro(byte_at var offset)
  math(EXPR _pos "(${offset}) * 2")
  string(SUBSTRING "${hex}" ${_pos} 2 _byte)
  math(EXPR ${var} "0x${_byte}")
endmacro()

if(byte_count LESS 4)
  message(FATAL_ERROR "${PSF} is too short for a PSF font")
endif()
byte_at(magic0 0)
byte_at(magic1 1)
if(NOT magic0 EQUAL 54 OR NOT magic1 EQUAL 4)  # 0x36 0x04
  message(FATAL_ERROR "${PSF} is not a PSF1 font")
endif()
byte_at(mode 2)
byte_at(char_size 3)
if(NOT char_size EQUAL 8)
  message(FATAL_ERROR "${PSF} has ${char_size}-row glyphs; an 8x8 font is needed")
endif()
math(EXPR glyph_count "256 + (${mode} & 1) * 256")  # mode bit 0: 512 glyphs
math(EXPR has_table "${mode} & 2")
math(EXPR table_start "4 + ${glyph_count} * ${char_size}")
if(byte_count LESS table_start)
  message(FATAL_ERROR "${PSF} is truncated")
endif()

# Which glyph shows each printable character: the font's Unicode table when it has one (the
# first glyph that lists a code point wins; multi-code-point sequences after 0xFFFE are skipped),
# else the glyph at the character's own index.
if(has_table)
  set(pos ${table_start})
  set(glyph 0)
  set(in_sequence FALSE)
  while(glyph LESS glyph_count)
    math(EXPR next "${pos} + 1")
    if(next GREATER_EQUAL byte_count)
      message(FATAL_ERROR "${PSF}: Unicode table ends early")
    endif()
    byte_at(lo ${pos})
    byte_at(hi ${next})
    math(EXPR unit "${hi} * 256 + ${lo}")
    math(EXPR pos "${pos} + 2")
    if(unit EQUAL 65535)  # 0xFFFF ends the glyph's entry
      math(EXPR glyph "${glyph} + 1")
      set(in_sequence FALSE)
    elseif(unit EQUAL 65534)  # 0xFFFE starts the sequences
      set(in_sequence TRUE)
    elseif(NOT in_sequence AND unit GREATER_EQUAL 32 AND unit LESS_EQUAL 126)
      if(NOT DEFINED glyph_of_${unit})
        set(glyph_of_${unit} ${glyph})
      endif()
    endif()
  endwhile()
else()
  foreach(code RANGE 32 126)
    set(glyph_of_${code} ${code})
  endforeach()
endif()

set(body "")
foreach(code RANGE 32 126)
  if(DEFINED glyph_of_${code})
    set(rows "")
    foreach(row RANGE 0 7)
      byte_at(bits "4 + ${glyph_of_${code}} * 8 + ${row}")
      set(mirrored 0)
      foreach(bit RANGE 0 7)
        math(EXPR mirrored "${mirrored} | (((${bits} >> (7 - ${bit})) & 1) << ${bit})" OUTPUT_FORMAT HEXADECIMAL)
      endforeach()
      list(APPEND rows "${mirrored}")
    endforeach()
    list(JOIN rows ", " row_text)
  else()
    set(row_text "0, 0, 0, 0, 0, 0, 0, 0")  # the font lacks it: a blank cell
  endif()
  math(EXPR code_hex "${code}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND body "    Glyph{${row_text}},  // ${code_hex}\n")
endforeach()

get_filename_component(font_name "${PSF}" NAME)
file(WRITE "${OUT}.tmp" "// Generated from ${font_name} by cmake/font_gen.cmake at build time; do not edit.
#include \"shell/popup/font8x8.hpp\"

namespace nudgelet::shell {
namespace {

constexpr std::array<Glyph, 95> printable_glyphs{
${body}};

}  // namespace

std::optional<Glyph> font_glyph(char32_t c) {
  if (c < 0x20 || c > 0x7E) return std::nullopt;
  return printable_glyphs[c - 0x20];
}

}  // namespace nudgelet::shell
")
file(RENAME "${OUT}.tmp" "${OUT}")
