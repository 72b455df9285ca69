# Link with lld when the machine has it: the sanitized test programs are
# large, and lld links them in less than half the time of the default linker.
option(KR_USE_LLD "Link with lld when it is installed" ON)
if(KR_USE_LLD)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-fuse-ld=lld" KR_HAVE_LLD)
    if(KR_HAVE_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endif()
