# A layout change of the shared thread gate that keeps the holder's old name
# (ProcessGateV1) must not build.  Run as
#   cmake -DCXX=<compiler> -DFLAGS=<flags joined by |> -DHEADER=<gate_state.hpp>
#         -DWORK=<scratch directory> -P gate_layout_check.cmake
# Copies the header, changes it as a careless edit would, and compiles a
# translation unit that includes it (-fsyntax-only) with the project's
# compiler and flags: every changed copy must fail with the layout check's
# own message, and the unchanged copy must compile, so that the failures come
# from the check and not from a broken test set-up.
cmake_minimum_required(VERSION 3.24)
foreach(var CXX FLAGS HEADER WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "gate_layout_check.cmake needs -D${var}=...")
  endif()
endforeach()
string(REPLACE "|" ";" flags "${FLAGS}")
file(READ "${HEADER}" original)

set(advice "so give its holder a new version: rename ProcessGateV1 to ProcessGateV2")

# compile(<name> <header text> <result variable> <output variable>)
function(compile name text result_var output_var)
  set(dir "${WORK}/${name}")
  file(REMOVE_RECURSE "${dir}")
  file(WRITE "${dir}/core/parallel/gate_state.hpp" "${text}")
  file(WRITE "${dir}/tu.cpp" "#include \"core/parallel/gate_state.hpp\"\n")
  execute_process(COMMAND "${CXX}" ${flags} -fsyntax-only "-I${dir}" "${dir}/tu.cpp"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} "${rc}" PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

compile(unchanged "${original}" rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the unchanged gate_state.hpp does not compile:\n${out}")
endif()

# change(<name> <text replaced> <replacement> <the part of the message that
# names the check which must fire>); the texts hold semicolons, so each case
# is its own call rather than an entry of a list.
set(failures "")
function(change name from to expected)
  string(FIND "${original}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: gate_state.hpp no longer holds '${from}'; update this case")
  endif()
  string(REPLACE "${from}" "${to}" changed "${original}")
  compile(${name} "${changed}" rc out)
  if(rc EQUAL 0)
    set(failures "${failures}${name}: the changed header compiled\n" PARENT_SCOPE)
    return()
  endif()
  string(FIND "${out}" "${expected}" e)
  string(FIND "${out}" "${advice}" a)
  if(e EQUAL -1 OR a EQUAL -1)
    string(SUBSTRING "${out}" 0 4000 out)
    set(failures "${failures}${name}: failed without '${expected}' and the advice to rename:\n${out}\n" PARENT_SCOPE)
  else()
    message(STATUS "${name}: refused with '${expected}'")
  endif()
endfunction()

change(field_inserted
       "    std::uint64_t promised = 0;"
       "    std::uint64_t reserved = 0;\n    std::uint64_t promised = 0;"
       "gate_state::State no longer has 27 fields")
# Into the padding after forkedChild: no size or offset moves.
change(bool_in_padding
       "    std::atomic<bool> forkedChild{false};"
       "    std::atomic<bool> forkedChild{false};\n    bool forkSeen = false;"
       "gate_state::State no longer has 27 fields")
# Same size and offset, another type.
change(field_retyped
       "    int windowMask = -1;"
       "    unsigned windowMask = 0;"
       "gate_state::State::windowMask is no longer of type int at byte 352")
change(nested_field_inserted
       "    bool busyKnown = false;"
       "    bool busyKnown = false;\n    bool fresh = false;"
       "gate_state::LoadReading no longer has 4 fields")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
