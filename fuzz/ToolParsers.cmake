# SPDX-License-Identifier: Apache-2.0
# The sources of qvtool's text parsers, which the text fuzz target and its seed replay compile in.
set(QV_TOOL_PARSER_SOURCES
  ${PROJECT_SOURCE_DIR}/tools/SettingsTable.cpp
  ${PROJECT_SOURCE_DIR}/tools/TemplateDescription.cpp
  ${PROJECT_SOURCE_DIR}/tools/Common.cpp
  ${PROJECT_SOURCE_DIR}/tools/Suggest.cpp)
