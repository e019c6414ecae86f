# The scanner benchmark: tressick against ripgrep on a large instruction file
# (see scanner_vs_rg.py). Run with: cmake --build <dir> --target bench_scanner
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND AND TARGET tressick)
  add_custom_target(bench_scanner
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/scanner_vs_rg.py $<TARGET_FILE:tressick>
    DEPENDS tressick
    USES_TERMINAL)
endif()
