# The build number: the third field of the version (major.minor.build), set
# by the build rather than by hand. Windows Installer compares only the first
# three fields of a product's version and ignores a fourth, so the number that
# tells one build from the next has to be the third: then the package of a
# later build upgrades an earlier one, a rebuild of the same tree replaces
# its twin, an earlier build is refused, and Apps & features and the
# installer's events name the build.
#
# A release build gives its own: -DKESTOVA_BUILD_NUMBER=<0..65535> (65535 is
# the most that field holds). Left empty, it is the number of commits in the
# checkout's history, which grows with every commit; the build configures
# itself again when the checkout's HEAD moves, so the number follows it. A
# source tree without its history builds as 0.
# Included before project(), whose version it completes.
set(KESTOVA_BUILD_NUMBER "" CACHE STRING "The version's third field, 0 to 65535 (empty: the number of commits)")
if(KESTOVA_BUILD_NUMBER STREQUAL "")
  execute_process(COMMAND git rev-list --count HEAD
                  WORKING_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}/.."
                  OUTPUT_VARIABLE kestova_build_number OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    message(WARNING "no git history: the build number is 0 (give one with -DKESTOVA_BUILD_NUMBER=<n>)")
    set(kestova_build_number 0)
  else()
    # The reflog of HEAD changes with each commit and checkout.
    execute_process(COMMAND git rev-parse --absolute-git-dir
                    WORKING_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}/.."
                    OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(EXISTS "${git_dir}/logs/HEAD")
      set_property(DIRECTORY "${CMAKE_CURRENT_LIST_DIR}/.." APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/logs/HEAD")
    endif()
  endif()
else()
  set(kestova_build_number "${KESTOVA_BUILD_NUMBER}")
endif()
if(NOT kestova_build_number MATCHES "^[0-9]+$" OR kestova_build_number GREATER 65535)
  message(FATAL_ERROR "build number '${kestova_build_number}': a product version's third field is 0 to 65535")
endif()
