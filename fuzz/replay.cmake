# Every fuzz target replays its kept corpus (fuzz/corpus/<target>/) and every
# input that ever made it fail (fuzz/regressions/<target>/: add the file that
# fuzz/run reported there when the fault is mended) as the ordinary CTest
# test fuzz_replay_<target>, built with whatever compiler builds the rest and
# a small main() instead of libFuzzer, so a parser regression fails
# `make test` without clang.
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)

file(GLOB replay_targets CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
foreach(main ${replay_targets})
  get_filename_component(name ${main} NAME_WE)
  fuzz_declared_sources(${main} sources)
  add_executable(fuzz_replay_${name} ${main} ${sources} ${CMAKE_CURRENT_LIST_DIR}/replay/replay_main.cpp)
  target_link_libraries(fuzz_replay_${name} PRIVATE project_options Boost::url)
  add_test(NAME fuzz_replay_${name}
    COMMAND fuzz_replay_${name} ${CMAKE_CURRENT_LIST_DIR}/corpus/${name} ${CMAKE_CURRENT_LIST_DIR}/regressions/${name})
  set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
