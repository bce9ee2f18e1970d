# Makes the files the packages carry beside the program. Run with cmake -P:
#   -DWHAT=gzip      -DIN=file -DOUT=file.gz       compressed as Debian wants
#   -DWHAT=changelog -DIN=CHANGELOG.md -DOUT=changelog.gz -DPACKAGE=name -DMAINTAINER="Name <mail>"
#   -DWHAT=rpm-changelog -DIN=CHANGELOG.md -DOUT=file -DMAINTAINER="Name <mail>"   the RPM's %changelog
#   -DWHAT=windows   -DIN="a;b" -DOUT=file.txt      the files one after the other, for Notepad
cmake_minimum_required(VERSION 3.20)

find_program(GZIP gzip REQUIRED)

# gzip -9n: best compression, and no name or time stored, so that the same
# input always gives the same bytes.
function(compress from to)
  execute_process(COMMAND ${GZIP} -9n -c "${from}" OUTPUT_FILE "${to}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${from}")
  endif()
endfunction()

# "Tue, 15 Dec 2026 00:00:00 +0000" for 2026-12-15 (or, `rpm` given, "Tue
# Dec 15 2026"): the weekday by Sakamoto's rule.
function(rfc2822_date iso out)
  string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$" _ "${iso}")
  if(NOT CMAKE_MATCH_0)
    message(FATAL_ERROR "not a date: ${iso}")
  endif()
  math(EXPR year "${CMAKE_MATCH_1}")
  math(EXPR month "${CMAKE_MATCH_2}")
  math(EXPR day "${CMAKE_MATCH_3}")
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${year} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  list(GET months ${index} month_name)
  if(ARGV2 STREQUAL "rpm")
    set(${out} "${weekday_name} ${month_name} ${CMAKE_MATCH_3} ${year}" PARENT_SCOPE)
  else()
    set(${out} "${weekday_name}, ${CMAKE_MATCH_3} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
  endif()
endfunction()

if(WHAT STREQUAL "gzip")
  compress("${IN}" "${OUT}")

elseif(WHAT STREQUAL "changelog")
  # Each "## VERSION (DATE)" entry of the Markdown changelog becomes a
  # Debian changelog entry; its "- " items become "  * " items, their
  # continuation lines keep their breaks.
  file(STRINGS "${IN}" lines)
  set(text "")
  set(trailer "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([^ ]+) \\(([0-9-]+)\\)$")
      set(version "${CMAKE_MATCH_1}")
      rfc2822_date("${CMAKE_MATCH_2}" date)
      string(APPEND text "${trailer}${PACKAGE} (${version}) unstable; urgency=medium\n\n")
      set(trailer "\n -- ${MAINTAINER}  ${date}\n\n")
    elseif(trailer STREQUAL "")
      # The text before the first entry is not the packages' business.
    elseif(line MATCHES "^- (.*)$")
      string(APPEND text "  * ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  (.*)$")
      string(APPEND text "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "\n\n$" "\n" trailer "${trailer}")
  file(WRITE "${OUT}.plain" "${text}${trailer}")
  compress("${OUT}.plain" "${OUT}")
  file(REMOVE "${OUT}.plain")

elseif(WHAT STREQUAL "rpm-changelog")
  # The same entries as an RPM %changelog: "* date maintainer - version",
  # then the items.
  file(STRINGS "${IN}" lines)
  set(text "")
  set(started FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([^ ]+) \\(([0-9-]+)\\)$")
      set(version "${CMAKE_MATCH_1}")
      rfc2822_date("${CMAKE_MATCH_2}" date rpm)
      if(started)
        string(APPEND text "\n")
      endif()
      string(APPEND text "* ${date} ${MAINTAINER} - ${version}-1\n")
      set(started TRUE)
    elseif(NOT started)
    elseif(line MATCHES "^- (.*)$")
      string(APPEND text "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  (.*)$")
      string(APPEND text "  ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  file(WRITE "${OUT}" "${text}")

elseif(WHAT STREQUAL "windows")
  # UTF-8 with a byte-order mark and CR LF line ends.
  string(ASCII 239 187 191 text)
  set(first TRUE)
  foreach(part IN LISTS IN)
    file(READ "${part}" content)
    if(NOT first)
      string(APPEND text "\n\n")
    endif()
    set(first FALSE)
    string(APPEND text "${content}")
  endforeach()
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${OUT}" "${text}")

else()
  message(FATAL_ERROR "WHAT must be gzip, changelog, rpm-changelog or windows")
endif()
