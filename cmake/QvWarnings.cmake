# SPDX-License-Identifier: Apache-2.0
# Compile settings for the project's own targets: strict warnings, and floating point exactly as written
# (no fast-math, no contraction of a*b+c into a fused multiply-add, whose rounding differs).
# Warnings stop the build only with -DQV_WERROR=ON (continuous integration turns it on): a new compiler's
# new warning must not break users' and packagers' builds.
option(QV_WERROR "Treat compiler warnings as errors" OFF)

add_library(qv_build_flags INTERFACE)
target_compile_options(qv_build_flags INTERFACE
  -Wall -Wextra -Wpedantic
  $<$<BOOL:${QV_WERROR}>:-Werror>
  # GCC 12's flow-dependent warnings misfire inside std::string and std::vector at -O3 (an insert after a
  # growth it cannot follow, a concatenation it cannot prove apart): still shown, never fatal.
  $<$<AND:$<BOOL:${QV_WERROR}>,$<CXX_COMPILER_ID:GNU>>:-Wno-error=restrict;-Wno-error=stringop-overread;-Wno-error=stringop-overflow;-Wno-error=array-bounds>
  # clang checks the lock contracts written with core/ThreadAnnotations.h: an access to guarded data
  # without its lock, or a call that needs a lock the caller does not hold, is a warning (an error
  # under QV_WERROR like every other).
  $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>
  -ffp-contract=off -fno-fast-math)

# qv_target_defaults(<target>): apply the flags above to one of our targets without exporting them.
function(qv_target_defaults target)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:qv_build_flags>)
endfunction()
