option(KR_WERROR "Treat warnings as errors" OFF)

add_library(kr_warnings INTERFACE)
target_compile_options(kr_warnings INTERFACE
    -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
    $<$<BOOL:${KR_WERROR}>:-Werror>)
