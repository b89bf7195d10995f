# Writes the header of the application's strings files (cmake -P):
#   cmake -DOUTPUT=file.h -DLANGUAGES=en,de,... -DDIR=strings -P embed.cmake
# Each <language>.strings becomes one row { "language", R"(text)" } of
# kq_app_strings_list, in the order given.
set(text "// Made by embed.cmake from strings/*.strings: edit those.\n\n")
string(APPEND text "static const KQ_APP_STRINGS kq_app_strings_list[] =\n{\n")
string(REPLACE "," ";" LANGUAGES "${LANGUAGES}")
foreach(language IN LISTS LANGUAGES)
  file(READ "${DIR}/${language}.strings" data)
  # PAPPL 1.3.1 drops a whole strings file that has a comment from its web
  # pages (IPP clients would still get it).
  string(FIND "${data}" "/*" comment)
  if(NOT comment EQUAL -1)
    message(FATAL_ERROR "${language}.strings has a comment, which PAPPL 1.3.1 cannot read")
  endif()
  string(FIND "${data}" ")kqstrings\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${language}.strings holds the raw string's end marker")
  endif()
  string(APPEND text "  { \"${language}\", R\"kqstrings(${data})kqstrings\" },\n")
endforeach()
string(APPEND text "};\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
