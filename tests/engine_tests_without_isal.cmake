# Builds the engine tests in a tree of their own with ISA-L off and runs them: the zlib inflate and
# checksum path that builds without ISA-L take, which the main tree never compiles.
# -DSOURCE= -DBINARY= -DGENERATOR= -DCXX= -DJOBS=
foreach(step configure build run)
  if(step STREQUAL "configure")
    set(command ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
                -DCMAKE_CXX_COMPILER=${CXX} -DQUILLMERE_USE_ISAL=OFF)
  elseif(step STREQUAL "build")
    set(command ${CMAKE_COMMAND} --build ${BINARY} --target engine_tests --parallel ${JOBS})
  else()
    set(command ${BINARY}/tests/engine_tests --gtest_brief=1)
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "engine tests without ISA-L: ${step} failed (${result})")
  endif()
endforeach()
# A tree that found ISA-L after all would test nothing new.
file(STRINGS ${BINARY}/CMakeCache.txt isal REGEX "^QUILLMERE_USE_ISAL:BOOL=OFF$")
if(NOT isal)
  message(FATAL_ERROR "engine tests without ISA-L: the tree was built with ISA-L")
endif()
