# SPDX-License-Identifier: Apache-2.0
# The API documentation: cmake --build build --target docs writes build/docs/html/index.html from the
# public headers' comments and docs/api/*.md. A warning fails the build unless QV_DOCS_WARN_AS_ERROR is NO.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  return()
endif()
set(QV_DOCS_WARN_AS_ERROR FAIL_ON_WARNINGS CACHE STRING "Doxygen's WARN_AS_ERROR for the docs target")
set(QV_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
file(GLOB qv_docs_pages ${PROJECT_SOURCE_DIR}/docs/api/*.md)
set(qv_docs_files ${qv_docs_pages})
list(APPEND qv_docs_files ${QV_PUBLIC_HEADERS})
list(JOIN qv_docs_files " " QV_DOCS_INPUT)
configure_file(${PROJECT_SOURCE_DIR}/docs/api/Doxyfile.in ${QV_DOCS_OUTPUT}/Doxyfile @ONLY)
add_custom_target(docs
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_DOCS_OUTPUT}
  COMMAND Doxygen::doxygen ${QV_DOCS_OUTPUT}/Doxyfile
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DEPENDS ${qv_docs_files}
  COMMENT "API documentation in ${QV_DOCS_OUTPUT}/html"
  VERBATIM)
