# Arguments of the build's cmake -P scripts.

# Stops the script `script` when one of the variables named after it was not
# given or is empty.
function(require_script_args script)
  foreach(var ${ARGN})
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
      message(FATAL_ERROR "${script}: ${var} is not given")
    endif()
  endforeach()
endfunction()

# Gives the variable `var` the value `default` when it was not given.
macro(default_script_arg var default)
  if(NOT ${var})
    set(${var} "${default}")
  endif()
endmacro()
