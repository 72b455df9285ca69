option(KR_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(KR_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# Sanitized test builds are Debug builds (assertions on) that still run at a
# reasonable speed.
if(KR_SANITIZE)
    string(APPEND CMAKE_C_FLAGS_DEBUG " -O1")
    string(APPEND CMAKE_CXX_FLAGS_DEBUG " -O1")
endif()
