# Helpers that give every folder the same shape: one library per folder with
# an alias kr::<name>, thin programs placed in the bundle tree, one test
# program per folder.

# The build lays out the application bundle so that everything runs from the
# build folder uninstalled.
set(KR_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Korvane.app/Contents)
set(KR_FRONTEND_DIR ${KR_BUNDLE_DIR}/MacOS)
set(KR_SUPPORT_DIR ${KR_BUNDLE_DIR}/SharedSupport)
set(KR_RESOURCES_DIR ${KR_BUNDLE_DIR}/Resources)
file(MAKE_DIRECTORY ${KR_FRONTEND_DIR} ${KR_SUPPORT_DIR} ${KR_RESOURCES_DIR})

# Unity builds compile a target's sources in batches, each batch one
# translation unit: headers are parsed and inline code generated once per
# batch instead of once per file, which roughly halves a cold build. The
# set-up script turns it on; a plain configure leaves it off, which suits
# editing one file at a time. A target whose files cannot share a batch
# (clashing file-local names) passes NO_UNITY to its helper.
option(KR_UNITY_BUILD "Compile each library and test program in batches of sources" OFF)
set(KR_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch in unity builds")

function(kr_unity_build target no_unity)
    if(KR_UNITY_BUILD AND NOT no_unity)
        set_target_properties(${target} PROPERTIES
            UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KR_UNITY_BATCH_SIZE})
        # A batch includes source files, so the compiler takes their
        # file-local types for a header's.
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
endfunction()

# kr_add_library(<name> [SOURCES ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [NO_UNITY])
# Without SOURCES, every *.cpp and *.c directly in the folder is taken,
# except main.cpp and files ending in _fake.cpp.
function(kr_add_library name)
    cmake_parse_arguments(ARG "NO_UNITY" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    if(NOT ARG_SOURCES)
        file(GLOB ARG_SOURCES CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
        list(FILTER ARG_SOURCES EXCLUDE REGEX "/main\\.cpp$")
    endif()
    add_library(kr_${name} STATIC ${ARG_SOURCES})
    add_library(kr::${name} ALIAS kr_${name})
    target_include_directories(kr_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(kr_${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE kr_warnings ${ARG_PRIVATE_LIBS})
    kr_unity_build(kr_${name} "${ARG_NO_UNITY}")
endfunction()

# kr_add_program(<name> KIND frontend|support|test SOURCES ... LIBS ...)
# Front ends go to Contents/MacOS, the daemon and tools to
# Contents/SharedSupport, test helpers stay in the build folder.
function(kr_add_program name)
    cmake_parse_arguments(ARG "" "KIND" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE kr_warnings ${ARG_LIBS})
    if(TARGET kr_sanitizer_defaults)
        target_link_libraries(${name} PRIVATE kr_sanitizer_defaults)
    endif()
    if(ARG_KIND STREQUAL "frontend")
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KR_FRONTEND_DIR})
    elseif(ARG_KIND STREQUAL "support")
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KR_SUPPORT_DIR})
        set_property(GLOBAL APPEND PROPERTY KR_SUPPORT_TARGETS ${name})
    endif()
endfunction()

# kr_support_file(<source> <name>)
# Places a file (a master file the daemon installs) in the bundle's support
# folder, where the install manifest lists it.
function(kr_support_file source name)
    configure_file(${source} ${KR_SUPPORT_DIR}/${name} COPYONLY)
    set_property(GLOBAL APPEND PROPERTY KR_SUPPORT_FILES ${KR_SUPPORT_DIR}/${name})
endfunction()

# Writes the bundle's install manifest (SharedSupport/BOM.plist) from what
# the support folder holds once every program and file of it is built: each
# item with its permission bits and digest, for the installer helper to put
# in the shared support folder. Called once, after all folders.
function(kr_generate_install_manifest)
    if(NOT TARGET mkbom)
        return()
    endif()
    get_property(targets GLOBAL PROPERTY KR_SUPPORT_TARGETS)
    get_property(files GLOBAL PROPERTY KR_SUPPORT_FILES)
    set(manifest ${KR_SUPPORT_DIR}/BOM.plist)
    add_custom_command(OUTPUT ${manifest}
        COMMAND mkbom ${CMAKE_BINARY_DIR}/Korvane.app ${KR_SHARED_SUPPORT_DIR} ${manifest}
        DEPENDS mkbom ${targets} ${files}
        COMMENT "Writing the install manifest of the bundle"
        VERBATIM)
    add_custom_target(kr_install_manifest ALL DEPENDS ${manifest})
endfunction()

# kr_add_tests(<name> LIBS ... [RESOURCE_LOCK lock] [LABELS ...] [NO_UNITY]
#              [TIMEOUT seconds] [COST weight]
#              [UNITY_ALONE <test files compiled on their own>])
# Builds <folder>/tests/tst_*.cpp into one GoogleTest program and registers
# every test case with CTest. Tests on loop devices run side by side: each
# makes its own devices and leaves other programs' alone. TIMEOUT gives a
# program whose end-to-end cases outlast the suite's default limit a longer
# one; COST makes CTest start its long cases before the others, so that they
# do not run alone at the end of a parallel run.
function(kr_add_tests name)
    cmake_parse_arguments(ARG "NO_UNITY" "RESOURCE_LOCK;TIMEOUT;COST" "LIBS;LABELS;SOURCES;UNITY_ALONE" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/tst_*.cpp)
    list(APPEND tests ${ARG_SOURCES})
    if(NOT tests)
        return()
    endif()
    add_executable(tst_${name} ${tests})
    target_link_libraries(tst_${name} PRIVATE kr_warnings ${ARG_LIBS} GTest::gmock GTest::gtest_main)
    if(TARGET kr_sanitizer_defaults)
        target_link_libraries(tst_${name} PRIVATE kr_sanitizer_defaults)
    endif()
    kr_unity_build(tst_${name} "${ARG_NO_UNITY}")
    # Files whose file-local helpers share names with another file's stay
    # out of the batches.
    foreach(alone IN LISTS ARG_UNITY_ALONE)
        set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/tests/${alone}
            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
    target_compile_definitions(tst_${name} PRIVATE
        KR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        KR_BINARY_DIR="${CMAKE_BINARY_DIR}"
        KR_SUPPORT_DIR="${KR_SUPPORT_DIR}")
    set(props ENVIRONMENT "KR_TEST=1")
    if(ARG_RESOURCE_LOCK)
        list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    if(ARG_TIMEOUT)
        list(APPEND props TIMEOUT ${ARG_TIMEOUT})
    endif()
    if(ARG_COST)
        list(APPEND props COST ${ARG_COST})
    endif()
    gtest_discover_tests(tst_${name}
        TEST_PREFIX "${name}."
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 30
        PROPERTIES ${props})
endfunction()

# The daemon accepts a starter only from inside one of the product's bundles,
# so a test or benchmark program that starts it runs from a client bundle of
# its own: <bundle>.app below this build folder, with the identifier of the
# product's command-line shell or the one given (another client's).
#   kr_run_from_client_bundle(<target> <bundle> [<identifier>])
function(kr_run_from_client_bundle target bundle)
    # The bundle's identifier: the command-line shell's unless given.
    set(identifier com.quenmoor.Korvane.shell)
    if(ARGC GREATER 2)
        set(identifier ${ARGV2})
    endif()
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${bundle}.app)
    file(MAKE_DIRECTORY ${dir}/Contents/MacOS)
    file(WRITE ${dir}/Contents/Info.plist
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
    <key>CFBundleIdentifier</key>
    <string>${identifier}</string>
</dict>
</plist>
")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir}/Contents/MacOS)
endfunction()

# A disk tool's pane joins the main application: the program links the
# library and calls the registration function (declared in the header) at
# start, before the first tool is shown.
#   kr_korvane_pane(<library target> <qualified function> <header below the source root>)
function(kr_korvane_pane library function header)
    set_property(GLOBAL APPEND PROPERTY KR_KORVANE_PANES "${library}|${function}|${header}")
endfunction()

# Writes the registration of every pane named by kr_korvane_pane into the
# main application; called once, after all folders.
function(kr_generate_korvane_panes)
    if(NOT TARGET Korvane)
        return()
    endif()
    get_property(panes GLOBAL PROPERTY KR_KORVANE_PANES)
    list(SORT panes)
    set(includes "")
    set(calls "")
    set(libraries "")
    foreach(pane IN LISTS panes)
        string(REPLACE "|" ";" fields "${pane}")
        list(GET fields 0 library)
        list(GET fields 1 function)
        list(GET fields 2 header)
        string(APPEND includes "#include \"${header}\"\n")
        string(APPEND calls "    ${function}();\n")
        list(APPEND libraries ${library})
    endforeach()
    set(file ${CMAKE_BINARY_DIR}/generated/korvane_panes.cpp)
    file(GENERATE OUTPUT ${file} CONTENT
"// Generated by the build: the disk tools' panes of this build.
#include \"app/toolpanes.h\"
${includes}
void kr::app::registerToolPanes()
{
${calls}}
")
    # The restart's test driver, the whole-program tests, the window gallery
    # and the journeys' hand run the whole program too.
    foreach(program Korvane tst_app_restartdriver tst_program tst_app_windowgallery
                    tst_journeys_korvane)
        if(TARGET ${program})
            target_sources(${program} PRIVATE ${file})
            if(libraries)
                target_link_libraries(${program} PRIVATE ${libraries})
            endif()
        endif()
    endforeach()
endfunction()
