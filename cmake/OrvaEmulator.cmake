# Launchers for a build whose programs run under an emulator (the ARM build on a PC).
#
# Tests, the simulated camera and its peers start programs by name from a bin folder. A machine that
# does not run the target's binaries itself gets, for each program, a small script of the same name
# that runs it through CMAKE_CROSSCOMPILING_EMULATOR; ORVA_RUNTIME_DIR names that folder of scripts.

function(_orva_collect_executables dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(own_dir ${t} RUNTIME_OUTPUT_DIRECTORY)
    # Test programs and benchmarks have folders of their own and are not started by name.
    if(type STREQUAL "EXECUTABLE" AND own_dir STREQUAL "${CMAKE_BINARY_DIR}/bin")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    _orva_collect_executables(${d} sub)
    list(APPEND found ${sub})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# orva_emulator_launchers(DIR): one launcher in DIR for every program built into the bin folder.
function(orva_emulator_launchers dir)
  _orva_collect_executables(${PROJECT_SOURCE_DIR} programs)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
  # In a simulated camera ($ORVA_CLOCK set) the guest gets the target's copy of the camera's clock
  # (sim/clock), and the emulator itself none of the host's preloads.
  set(clock "")
  if(TARGET orva-clock)
    set(clock "[ -n \"\$ORVA_CLOCK\" ] && set -- -E \"LD_PRELOAD=$<TARGET_FILE:orva-clock>\" \"$@\"\nunset LD_PRELOAD\n")
  endif()
  foreach(t ${programs})
    # argv[0] is the name the program was started by, as it is when run natively from PATH.
    file(GENERATE OUTPUT ${dir}/$<TARGET_FILE_NAME:${t}>
         CONTENT "#!/bin/sh\nname=\${0##*/}\nset -- -0 \"\$name\" \"$<TARGET_FILE:${t}>\" \"$@\"\n${clock}exec \"${emulator}\" \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()
