# Use ccache when the machine has it; it keeps its cache between runs.
find_program(KR_CCACHE ccache)
if(KR_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${KR_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${KR_CCACHE})
endif()
