option(KR_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(KR_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    # The options every sanitized program and test starts with (the
    # environment's ASAN_OPTIONS come after them); kr_add_program and
    # kr_add_tests link them in.
    add_library(kr_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizerdefaults.cpp)
endif()

# Sanitized test builds are Debug builds (assertions on) that still run at a
# reasonable speed. Their debug information is line tables only (-g1): enough
# for the sanitizers' reports and backtraces with file and line, and a third
# less compile time than full debug information.
if(KR_SANITIZE)
    foreach(lang C CXX)
        string(REGEX REPLACE "(^| )-g($| )" "\\1-g1\\2" CMAKE_${lang}_FLAGS_DEBUG "${CMAKE_${lang}_FLAGS_DEBUG}")
        string(APPEND CMAKE_${lang}_FLAGS_DEBUG " -O1")
    endforeach()
endif()
