# Compiles that take far more memory than the others run in a Ninja pool of their own: a
# unity batch of the application floor peaks at about 4 GB, most other units under 1.7 GB.
# Their tests' unity batches (application and commands) take 3 to 4.2 GB. The pool's depth comes from the machine's memory (one heavy compile per 10 GB, at least
# one), so a build with many jobs on little memory queues the heavy batches instead of
# running several at once. scripts/setup passes the depth it sized its jobs for.
set(PLUVO_HEAVY_COMPILE_JOBS 0 CACHE STRING "Concurrent heavy compiles (0: from the memory)")
if(PLUVO_HEAVY_COMPILE_JOBS GREATER 0)
  set(pluvo_heavy_jobs ${PLUVO_HEAVY_COMPILE_JOBS})
else()
  cmake_host_system_information(RESULT pluvo_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR pluvo_heavy_jobs "${pluvo_memory_mib} / 10240")
  if(pluvo_heavy_jobs LESS 1)
    set(pluvo_heavy_jobs 1)
  endif()
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS pluvo_heavy=${pluvo_heavy_jobs})

# pluvo_heavy_compile(<targets...>): their sources compile in the heavy pool; a target this
# build does not define (tests switched off) is skipped.
function(pluvo_heavy_compile)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE pluvo_heavy)
    endif()
  endforeach()
endfunction()
