# Checks the direction of includes between layers: platform/ includes nothing else of the project,
# contract/ nothing but platform/, and virtual_device/ nothing but platform/ and contract/; shared/, router/ and panel/ never include audiosim/,
# driver/ or pipewire_audio/; the two audio systems and the driver never include each other. And
# the contract's names are spelt in contract/ alone: a quoted copy of one in code elsewhere (tests
# aside) is refused, so a renamed key cannot pass on one side only. Run as
#   cmake -DSOURCE_DIR=<repository> -P layering_check.cmake
# Fails with one line per offending include.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(project_roots audiosim bench contract driver fuzz panel pipewire_audio platform router shared system tests tools virtual_device)
set(violations "")

# Adds an entry to `violations` for every project include in `folder` whose top-level folder is
# one of `forbidden`.
function(check_folder folder)
  set(forbidden ${ARGN})
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.c")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"/]+)/.*$" "\\1" top "${line}")
      if(top IN_LIST forbidden)
        file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
        list(APPEND violations "${relative}: ${line}")
      endif()
    endforeach()
  endforeach()
  set(violations "${violations}" PARENT_SCOPE)
endfunction()

set(not_platform ${project_roots})
list(REMOVE_ITEM not_platform platform)
check_folder(platform ${not_platform})
set(not_virtual_device ${not_platform})
list(REMOVE_ITEM not_virtual_device virtual_device contract)
check_folder(virtual_device ${not_virtual_device})
set(not_contract ${not_platform})
list(REMOVE_ITEM not_contract contract)
check_folder(contract ${not_contract})

# The contract's names, quoted as code would spell them.
set(contract_names
  audio.ravlin.stereo.v1 audio.ravlin.stereo.v1.input audio.ravlin.route. audio.ravlin.daw.
  kqgd kqmo kqst korvane.gain-db korvane.mode korvane.rate korvane.subdevices korvane.daw.output
  korvane.status korvane.status.wanted korvane.listening korvane.default.lease korvane.default.holder
  korvane.daw.create korvane.daw.remove audio.korvane.driver.lock audio.korvane.routing.lock
  default.audio.sink default.configured.audio.sink Spa:String:JSON)
foreach(root IN LISTS project_roots)
  if(root STREQUAL "contract" OR root STREQUAL "tests")
    continue()
  endif()
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${root}/*.h" "${SOURCE_DIR}/${root}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" lines ENCODING UTF-8)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "//.*$" "" code "${line}")
      foreach(name IN LISTS contract_names)
        string(FIND "${code}" "\"${name}\"" at)
        if(NOT at EQUAL -1)
          file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
          list(APPEND violations "${relative}: a copy of the contract's \"${name}\"")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
check_folder(shared audiosim driver pipewire_audio system)
check_folder(router audiosim driver pipewire_audio)
check_folder(panel audiosim driver pipewire_audio)
check_folder(driver audiosim panel pipewire_audio router shared system)
check_folder(audiosim driver pipewire_audio)
check_folder(pipewire_audio audiosim driver panel router shared system)

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Includes against the direction of the layers, or copies of the contract:\n  ${text}")
endif()
